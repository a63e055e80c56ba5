// `noctwake check`: what this machine offers the service, read before the
// first night. It looks and never acts: no alarm is set, no shutdown is
// scheduled or cancelled, the schedule file is not touched. The one program
// it runs is `nsenter -t 1 ... -- test -x /sbin/shutdown`.
#ifndef NOCTWAKE_CHECK_CHECK_H_
#define NOCTWAKE_CHECK_CHECK_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "proc/host_env.h"

namespace noctwake {

// ✓ ✗ ?; a verdict is printed last, after the summary, without a mark.
enum class mark { ok, fail, unknown, verdict };

struct checkLine {
  mark Mark = mark::ok;
  std::string Text;
  // For ✗ the fix, for ? what to look at; one sentence, may be empty for ✓.
  std::string Hint;
};

struct checkEnv {
  hostEnv Host;
  std::optional<std::string> TZ;  // the TZ variable the process was given; unset when absent
  std::string ZoneError;          // why the zone file did not read (localZoneError); empty when it did
  std::uint16_t Port = 3000;
  std::string ListenHost;         // NOCTWAKE_LISTEN's address; empty: every address
  std::string ListenError;        // NOCTWAKE_LISTEN's error, when its value is bad
  bool ProcessOne = false;        // this process is process 1 of its PID namespace
  // The running process's user and effective capabilities (/proc/self/status).
  unsigned Uid = 0;
  std::optional<std::uint64_t> CapEff;
  std::string KernelLog = "/dev/kmsg";                 // the kernel's messages, one per line
  std::string SystemdRunDir = "/run/systemd/system";   // present when systemd runs this system
  std::string ProcOneRoot = "/proc/1/root";            // process 1's files: its pending shutdown
  std::string Systemctl = "systemctl";                 // run for read-only queries only
  // When the whole check must have ended; runChecks sets it kCheckLimit
  // ahead when unset. Each probe has a limit of its own within it.
  std::optional<std::chrono::steady_clock::time_point> Deadline;
};

// The whole check; the nsenter probe may take 10 s of it, the port probe 3 s.
inline constexpr std::chrono::seconds kCheckLimit{20};

// The running program's environment.
checkEnv serviceCheckEnv();

// One requirement each; RTC checks give a line per device.
std::vector<checkLine> checkRTCs(const checkEnv& env);
checkLine checkRTCWakeProgram(const checkEnv& env);
checkLine checkAdjtime(const checkEnv& env);
checkLine checkZone(const checkEnv& env);
checkLine checkVarDir(const checkEnv& env);
checkLine checkHostShutdown(const checkEnv& env);
checkLine checkPort(const checkEnv& env);
// Whether a password guards the page and the API; a warning when there is
// none and the service listens beyond the loopback.
checkLine checkPassword(const checkEnv& env);
checkLine firmwareLine();
checkLine checkPrivileges(const checkEnv& env);
// Under systemd: whether noctwake.service is enabled and active. None when
// systemd does not run this system (a container).
std::optional<checkLine> checkUnit(const checkEnv& env);
// The alarm reach the kernel log states for each RTC ("alarms up to one
// day"), against the next wake of an enabled schedule.
std::vector<checkLine> checkAlarmReach(const checkEnv& env);
// Tonight, for an enabled stored schedule: the host's pending power-off and
// the RTC's alarm against nextEvents; then the verdict line
// ("tonight: off 23:00, wake 07:30 — armed").
std::vector<checkLine> checkTonight(const checkEnv& env);

// Every line, in the order a reader fixes them.
std::vector<checkLine> runChecks(const checkEnv& env);
// The same, each line handed to add once made.
void runChecksInto(const checkEnv& env, const std::function<void(checkLine)>& add);

// What a run past its deadline may take to come back before it is given up.
inline constexpr std::chrono::seconds kCheckGrace{2};

// runChecks on a thread of its own, with the deadline limit from now: the
// lines come back by then and kCheckGrace, whatever a reading of the host
// does. A run that has not ended gives the lines it finished and a ✗ line
// saying so; its thread is left behind, for the caller to end the process.
std::vector<checkLine> runChecksWithin(
    const checkEnv& env, std::chrono::milliseconds limit = kCheckLimit,
    std::function<void(const checkEnv&, const std::function<void(checkLine)>&)> run = runChecksInto);

// The report as printed: a line per check, its hint indented below, a
// summary, and the verdict lines last.
std::string formatReport(const std::vector<checkLine>& lines);

// 0 when no line is ✗, else 1.
int exitStatus(const std::vector<checkLine>& lines);

}  // namespace noctwake

#endif  // NOCTWAKE_CHECK_CHECK_H_
