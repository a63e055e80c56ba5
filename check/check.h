// `noctwake check`: what this machine offers the service, read before the
// first night. It looks and never acts: no alarm is set, no shutdown is
// scheduled or cancelled, the schedule file is not touched. The one program
// it runs is `nsenter -t 1 ... -- test -x /sbin/shutdown`.
#ifndef NOCTWAKE_CHECK_CHECK_H_
#define NOCTWAKE_CHECK_CHECK_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proc/host_env.h"

namespace noctwake {

enum class mark { ok, fail, unknown };  // ✓ ✗ ?

struct checkLine {
  mark Mark = mark::ok;
  std::string Text;
  // For ✗ the fix, for ? what to look at; one sentence, may be empty for ✓.
  std::string Hint;
};

struct checkEnv {
  hostEnv Host;
  std::optional<std::string> TZ;  // the TZ variable; unset when absent
  std::uint16_t Port = 3000;
  bool ProcessOne = false;        // this process is process 1 of its PID namespace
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
checkLine firmwareLine();

// Every line, in the order a reader fixes them.
std::vector<checkLine> runChecks(const checkEnv& env);

// The report as printed: a line per check, its hint indented below, a summary.
std::string formatReport(const std::vector<checkLine>& lines);

// 0 when no line is ✗, else 1.
int exitStatus(const std::vector<checkLine>& lines);

}  // namespace noctwake

#endif  // NOCTWAKE_CHECK_CHECK_H_
