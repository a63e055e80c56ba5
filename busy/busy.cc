/*
 * Decides whether the host is in use, from login sessions, TCP connections to chosen ports and
 * running processes, all read from files under env.ProcDir. parseBusyRule turns JSON into a
 * checked rule and appendJSON writes one back. checkBusy runs the checks the rule asks for under
 * one shared deadline, and each check appends readable reasons to the same list. A check that
 * fails outright adds its source to Unreadable instead, and the remaining checks still run.
 * Entries that vanish while being read are skipped, not treated as failures.
 */
#include "busy/busy.h"

#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "base/read_file.h"
#include "json/json.h"
#include "json/json_read.h"

namespace noctwake {

namespace {

using steadyPoint = std::chrono::steady_clock::time_point;

// The limits are spelled out in these texts, while readPorts and readNames test against
// kMaxBusyListSize and kMaxProcessName; a changed constant needs its text changed too.
constexpr std::string_view kRuleMalformed = "“使用中推迟”设置格式不正确";
constexpr std::string_view kRulePorts = "“使用中推迟”的端口必须是 1 到 65535 之间互不重复的整数，最多 32 个";
constexpr std::string_view kRuleProcesses =
    "“使用中推迟”的进程名必须是 1 到 15 字节、不含“/”且互不重复的名称，最多 32 个";

// The steady clock keeps a change of the wall clock from stretching or cutting the time limit.
bool expired(steadyPoint deadline) { return std::chrono::steady_clock::now() >= deadline; }

error timedOut(std::string_view what) { return newError("read " + std::string(what) + ": timed out"); }

// The names of a directory's entries, "." and ".." left out.
error listDir(const std::string& path, std::vector<std::string>& names) {
  // The deleter closes the directory on every way out.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return newError("open " + path + ": " + errnoText(errno));
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return {};
}

// The value of KEY=value on its own line of an environment-style file.
std::string_view keyValue(std::string_view text, std::string_view key) {
  // The result is a view into text, so text must outlive it. A missing key and an empty value both
  // give an empty view.
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Requiring '=' right after the key keeps a longer key that merely begins with it from
    // matching.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return {};
}

void addOnce(std::vector<std::string>& names, std::string name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

bool hexValue(std::string_view s, uint32_t& out) {
  if (s.empty()) return false;
  // The whole text must be hex digits: "1F9x" stops short of the end, and a value beyond 32 bits
  // gives an error code.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && p == s.data() + s.size();
}

// A peer address as /proc/net/tcp{,6} writes it: 32-bit words in hex, each
// in the host's byte order (this service runs on little-endian hosts only, as
// every platform it ships for is). True for 127.0.0.0/8, ::1 and
// ::ffff:127.0.0.0/104.
bool loopbackPeer(std::string_view hex) {
  if (hex.size() == 8) {
    uint32_t w;
    return hexValue(hex, w) && (w & 0xFF) == 127;
  }
  if (hex.size() != 32) return false;
  uint32_t w[4];
  for (int i = 0; i < 4; ++i) {
    if (!hexValue(hex.substr(static_cast<size_t>(i) * 8, 8), w[i])) return false;
  }
  if (w[0] != 0 || w[1] != 0) return false;
  // The last four bytes of ::1 are 00 00 00 01, which a little-endian host reads as 0x01000000.
  if (w[2] == 0 && w[3] == 0x01000000) return true;            // ::1
  return w[2] == 0xFFFF0000 && (w[3] & 0xFF) == 127;           // ::ffff:127.x.y.z
}

// One table's established connections to the ports, from non-loopback peers.
void scanTCPTable(std::string_view text, const std::vector<uint16_t>& ports, std::vector<uint16_t>& found) {
  // The first line holds the column names.
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return;
  text.remove_prefix(nl + 1);
  while (!text.empty()) {
    nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The line is taken off before it is examined, so each continue below moves on to the next
    // one.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // "  sl  local_address rem_address   st ..."
    std::string_view cols[4];
    size_t n = 0;
    // Columns are padded with runs of spaces, so leading spaces are skipped before each one. Only
    // the first four are needed; the state is the fourth.
    while (n < 4) {
      const size_t start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const size_t end = line.find(' ');
      cols[n++] = line.substr(0, end);
      line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    if (n < 4 || cols[3] != "01") continue;  // 01: established
    const size_t localColon = cols[1].rfind(':');
    const size_t remoteColon = cols[2].rfind(':');
    if (localColon == std::string_view::npos || remoteColon == std::string_view::npos) continue;
    uint32_t port;
    // The port is in hex too, but in plain reading order: 1F90 is 8080.
    if (!hexValue(cols[1].substr(localColon + 1), port) || port > 0xFFFF) continue;
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) continue;
    if (loopbackPeer(cols[2].substr(0, remoteColon))) continue;
    // Many connections to one port count as one finding.
    if (std::find(found.begin(), found.end(), port) == found.end()) found.push_back(static_cast<uint16_t>(port));
  }
}

// Every string of a list, checked for the rule's needs.
bool readPorts(const std::string& encoded, std::vector<uint16_t>& out) {
  std::vector<std::string> items;
  // A true result from readJSONArray means the text could not be read as an array. On any false
  // return out may be partly filled; parseBusyRule then drops the whole rule.
  if (readJSONArray(encoded, items) || items.size() > kMaxBusyListSize) return false;
  for (const std::string& item : items) {
    // Plain decimal digits only: no sign, fraction or exponent.
    if (item.empty() || item.size() > 5 || item[0] == '0' ||
        !std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    // At most five digits remain, so stoi can neither throw nor overflow; 99999 is the largest
    // value it can give, hence the range check next. Port 0 has already been refused by its
    // leading zero.
    const int port = std::stoi(item);
    if (port > 65535) return false;
    const auto p = static_cast<uint16_t>(port);
    if (std::find(out.begin(), out.end(), p) != out.end()) return false;
    out.push_back(p);
  }
  return true;
}

bool readNames(const std::string& encoded, std::vector<std::string>& out) {
  std::vector<std::string> items;
  if (readJSONArray(encoded, items) || items.size() > kMaxBusyListSize) return false;
  for (const std::string& item : items) {
    std::string name;
    if (readJSONText(item, name)) return false;
    // The length is taken after JSON decoding and counts bytes, not characters, so a Chinese
    // character uses three of them.
    if (name.empty() || name.size() > kMaxProcessName || name.find('/') != std::string::npos) return false;
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and names in
    // UTF-8 would be refused as control characters.
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
      return false;
    }
    if (std::find(out.begin(), out.end(), name) != out.end()) return false;
    out.push_back(std::move(name));
  }
  return true;
}

}  // namespace

// Keeps only visible ASCII, replacing every other byte, space included, with '?'. A multi-byte
// character therefore becomes several question marks, and cutting by bytes cannot leave half a
// character behind.
std::string terminalName(std::string_view tty) {
  std::string out;
  for (const char c : tty.substr(0, kMaxTTYName)) out += c > ' ' && c < 0x7F ? c : '?';
  if (tty.size() > kMaxTTYName) out += "…";
  return out;
}

void appendJSON(std::string& out, const busyRule& r) {
  jsonObject o(out);
  o.boolean("sessions", r.Sessions);
  // The array is written straight into the string that value() returns, so it must be complete
  // before the next member starts. An empty list comes out as [].
  std::string& ports = o.value("ports");
  ports += '[';
  for (size_t i = 0; i < r.Ports.size(); ++i) {
    if (i > 0) ports += ',';
    ports += std::to_string(r.Ports[i]);
  }
  ports += ']';
  std::string& names = o.value("processes");
  names += '[';
  for (size_t i = 0; i < r.Processes.size(); ++i) {
    if (i > 0) names += ',';
    appendJSONString(names, r.Processes[i]);
  }
  names += ']';
  o.close();
}

result<busyRule> parseBusyRule(std::string_view encoded) {
  busyRule rule;
  // Both lists are kept as raw text first, so that a bad list gets its own message instead of the
  // general one. When both are bad, the ports are reported.
  jsonRaw ports, processes;
  const jsonField fields[] = {
      {"sessions", &rule.Sessions},
      {"ports", &ports},
      {"processes", &processes},
  };
  // Only an object: a top-level null would read as an empty rule.
  const size_t start = encoded.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || encoded[start] != '{' ||
      readJSONRecord(encoded, fields, unknownMembers::reject, afterValue::onlySpace)) {
    return {{}, newError(std::string(kRuleMalformed))};
  }
  // A null list is an absent one, as for every member.
  if (!ports.Text.empty() && ports.Text != "null" && !readPorts(ports.Text, rule.Ports)) {
    return {{}, newError(std::string(kRulePorts))};
  }
  if (!processes.Text.empty() && processes.Text != "null" && !readNames(processes.Text, rule.Processes)) {
    return {{}, newError(std::string(kRuleProcesses))};
  }
  return {std::move(rule), {}};
}

error activeSessions(const busyEnv& env, steadyPoint deadline, std::vector<std::string>& busy) {
  // logind's record of each session, in the host's /run.
  const std::string dir = env.ProcDir + "/1/root/run/systemd/sessions";
  std::vector<std::string> names;
  if (error err = listDir(dir, names)) return err;
  // Directory order is arbitrary; sorting keeps the order of the reasons, and the choice of
  // terminals under the limit, the same from one check to the next.
  std::sort(names.begin(), names.end());
  // Findings are gathered apart from busy, so a timeout midway adds nothing to the report.
  std::vector<std::string> found;
  size_t terminals = 0;  // named in found
  for (const std::string& name : names) {
    if (expired(deadline)) return timedOut(dir);
    // Each session's file is named by its ID; the ".ref" FIFOs are not files to read.
    if (name.find('.') != std::string::npos) continue;
    auto [text, err] = readFile(dir + "/" + name);
    if (err) continue;  // ended meanwhile
    // Only a person's sessions: not the user manager's, a greeter's or a lock screen's.
    if (keyValue(text, "CLASS") != "user") continue;
    const std::string_view state = keyValue(text, "STATE");
    // A session in the closing state, whose user has logged out while some processes linger, does
    // not count.
    if (state != "active" && state != "online") continue;
    const std::string_view service = keyValue(text, "SERVICE");
    const std::string_view tty = keyValue(text, "TTY");
    // The order matters: an SSH session is normally marked remote and may have a terminal as well,
    // so it must be recognised before the other two tests.
    if (service == "sshd") {
      addOnce(found, "SSH 会话");
    } else if (keyValue(text, "REMOTE") == "1") {
      addOnce(found, "远程会话");
    } else if (!tty.empty()) {
      if (terminals < kMaxTerminalNames) {
        // addOnce adds one entry or none, so the size difference keeps a repeated terminal from
        // using up a place.
        const size_t before = found.size();
        addOnce(found, "终端会话 " + terminalName(tty));
        terminals += found.size() - before;
      }
    } else {
      addOnce(found, "登录会话");
    }
  }
  for (std::string& f : found) addOnce(busy, std::move(f));
  return {};
}

error connectedPorts(const busyEnv& env, const std::vector<uint16_t>& ports, steadyPoint deadline,
                     std::vector<std::string>& busy) {
  std::vector<uint16_t> found;
  bool anyRead = false;
  error firstErr;
  // The tables are read through process 1, because /proc/<pid>/net shows the network namespace of
  // that process rather than the reader's own.
  for (const char* table : {"/1/net/tcp", "/1/net/tcp6"}) {
    // Running out of time before the second table also drops what the first one gave, since found
    // is copied to busy only at the end.
    if (expired(deadline)) return timedOut(env.ProcDir + table);
    auto [text, err] = readFile(env.ProcDir + table);
    // A host without IPv6 has no tcp6; one table is enough.
    if (err) {
      if (!firstErr) firstErr = err;
      continue;
    }
    anyRead = true;
    scanTCPTable(text, ports, found);
  }
  if (!anyRead) return firstErr;
  // In the owner's order.
  for (uint16_t p : ports) {
    if (std::find(found.begin(), found.end(), p) != found.end()) {
      addOnce(busy, "端口 " + std::to_string(p) + " 的连接");
    }
  }
  return {};
}

error runningProcesses(const busyEnv& env, const std::vector<std::string>& names, steadyPoint deadline,
                       std::vector<std::string>& busy) {
  std::vector<std::string> entries;
  if (error err = listDir(env.ProcDir, entries)) return err;
  // Runs parallel to names, so a name is reported once however many processes carry it, and in the
  // rule's order rather than the directory's.
  std::vector<bool> seen(names.size(), false);
  for (const std::string& e : entries) {
    if (e.empty() || !std::all_of(e.begin(), e.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (expired(deadline)) return timedOut(env.ProcDir);
    auto [comm, err] = readFile(env.ProcDir + "/" + e + "/comm");
    if (err) continue;  // ended meanwhile
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    for (size_t i = 0; i < names.size(); ++i) {
      // The comparison is exact and case-sensitive. The kernel cuts comm to 15 bytes, so a longer
      // program name has to be given in its cut form.
      if (names[i] == comm) seen[i] = true;
    }
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (seen[i]) addOnce(busy, "进程 " + names[i]);
  }
  return {};
}

busyReport checkBusy(const busyRule& rule, const busyEnv& env) {
  busyReport report;
  // The three checks share this deadline, so a slow one leaves less time for the next. It is
  // tested between reads and does not interrupt one in progress.
  const steadyPoint deadline = std::chrono::steady_clock::now() + env.TimeLimit;
  // An error counts as true, so the source is listed only when its check ran and failed; the
  // error's text is not kept.
  if (rule.Sessions && activeSessions(env, deadline, report.Busy)) {
    report.Unreadable.emplace_back(kSessionsSource);
  }
  if (!rule.Ports.empty() && connectedPorts(env, rule.Ports, deadline, report.Busy)) {
    report.Unreadable.emplace_back(kPortsSource);
  }
  if (!rule.Processes.empty() && runningProcesses(env, rule.Processes, deadline, report.Busy)) {
    report.Unreadable.emplace_back(kProcessesSource);
  }
  return report;
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += "、";
    out += n;
  }
  return out;
}

}  // namespace noctwake
