// What makes the host busy: the owner's optional rule ("whenBusy") and the
// three sources read from the host's /proc, each without running a program.
#ifndef NOCTWAKE_BUSY_BUSY_H_
#define NOCTWAKE_BUSY_BUSY_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace noctwake {

// {"sessions": true, "ports": [22, 445], "processes": ["rsync"]}. The rule is
// off when it asks for nothing; a writer then leaves the member out.
struct busyRule {
  bool Sessions = false;                // "sessions": a logged-in session counts
  std::vector<uint16_t> Ports;          // "ports": local TCP ports, distinct, in the given order
  std::vector<std::string> Processes;   // "processes": process names, distinct

  bool on() const { return Sessions || !Ports.empty() || !Processes.empty(); }
  bool operator==(const busyRule&) const = default;
};

// The rule's JSON form: all three members, in this order.
void appendJSON(std::string& out, const busyRule& r);

// The rule from the encoded JSON value of "whenBusy", or the owner's message
// saying what is wrong with it.
result<busyRule> parseBusyRule(std::string_view encoded);

// Process names are what /proc/<pid>/comm holds: at most 15 bytes.
constexpr size_t kMaxProcessName = 15;
constexpr size_t kMaxBusyListSize = 32;
// What a session record gives a name: a terminal's name (TTY=) is shown up
// to this many bytes, "…" after a longer one, each byte that is not
// printable ASCII as "?"; at most kMaxTerminalNames terminals are named.
constexpr size_t kMaxTTYName = 32;
constexpr size_t kMaxTerminalNames = 8;

// The terminal's name as a busy reason shows it.
std::string terminalName(std::string_view tty);

// Where the sources are read. ProcDir is the service's /proc; the host's own
// login records and network namespace are seen through its process 1.
struct busyEnv {
  std::string ProcDir = "/proc";
  // How long the three sources may take in all; a source that is still being
  // read then counts as unreadable.
  std::chrono::milliseconds TimeLimit{2000};
};

// What a check found. Busy names each thing in use ("SSH 会话",
// "端口 445 的连接", "进程 rsync"); Unreadable names each source that could
// not be read, which counts as not busy.
struct busyReport {
  std::vector<std::string> Busy;
  std::vector<std::string> Unreadable;

  bool busy() const { return !Busy.empty(); }
};

// The names of the sources, as Unreadable holds them.
inline constexpr std::string_view kSessionsSource = "登录会话";
inline constexpr std::string_view kPortsSource = "TCP 连接";
inline constexpr std::string_view kProcessesSource = "进程列表";

// Reads the sources the rule asks for.
busyReport checkBusy(const busyRule& rule, const busyEnv& env);

// The pieces of checkBusy, each one source. A source that cannot be read
// returns its error; the others append what is in use to `busy`.
error activeSessions(const busyEnv& env, std::chrono::steady_clock::time_point deadline,
                     std::vector<std::string>& busy);
error connectedPorts(const busyEnv& env, const std::vector<uint16_t>& ports,
                     std::chrono::steady_clock::time_point deadline, std::vector<std::string>& busy);
error runningProcesses(const busyEnv& env, const std::vector<std::string>& names,
                       std::chrono::steady_clock::time_point deadline, std::vector<std::string>& busy);

// The items joined with "、" for a message.
std::string joinNames(const std::vector<std::string>& names);

}  // namespace noctwake

#endif  // NOCTWAKE_BUSY_BUSY_H_
