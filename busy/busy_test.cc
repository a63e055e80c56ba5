/*
 * Exercises the busy rule's parser and writer, then the three source readers, against small
 * directory trees laid out like /proc. A reader case writes the files the reader would open,
 * process 1's under "1/", passes the tree as ProcDir, and compares the names appended to the list
 * with the wanted ones, order included. The single readers get a deadline far ahead, so time plays
 * no part in their results; the last test sets a limit of zero to see what running out of time
 * does. Helpers build session files and socket rows, filling in the fields a case does not vary.
 */
#include "busy/busy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace noctwake {
namespace {

namespace fs = std::filesystem;

// A fixture /proc tree in a fresh temporary directory.
class procTree {
 public:
  // mkdtemp writes the chosen name over the X's, so the template has to be a writable array, not a
  // pointer to a literal.
  procTree() {
    char tmpl[] = "/tmp/noctwake-busy-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  // The tree goes with the object, so a busyEnv taken from env() is of use only while its procTree
  // lives.
  ~procTree() { fs::remove_all(root_); }
  // rel must not begin with a slash: joining an absolute path would drop root_ and write outside
  // the tree. The parents are made first because ofstream creates files, not directories, and the
  // temporary stream closes at the end of its statement, so the text is on disk before a reader
  // opens it.
  void write(const std::string& rel, const std::string& text) {
    const fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  void mkdir(const std::string& rel) { fs::create_directories(fs::path(root_) / rel); }
  // The minute here matters to checkBusy, which takes its time limit from the environment; the
  // single readers are handed a deadline instead.
  busyEnv env() const { return busyEnv{root_, std::chrono::milliseconds(60000)}; }

 private:
  std::string root_;
};

std::chrono::steady_clock::time_point later() { return std::chrono::steady_clock::now() + std::chrono::hours(1); }

// Pins what the parser lets through: members left out, a null list taken as empty, "Sessions" with
// a capital, ports kept in the given order (65535 before 1), and a name of exactly 15 bytes.
TEST(ParseBusyRule, Accepted) {
  struct tc {
    std::string in;
    busyRule want;
  } cases[] = {
      {R"({"sessions":true,"ports":[22,445,2049],"processes":["rsync","borg"]})",
       {true, {22, 445, 2049}, {"rsync", "borg"}}},
      {R"({})", {}},
      {R"( {"ports":[65535, 1]} )", {false, {65535, 1}, {}}},
      {R"({"sessions":false,"ports":null,"processes":[]})", {}},
      {R"({"processes":["123456789012345"]})", {false, {}, {"123456789012345"}}},
      {R"({"Sessions":true})", {true, {}, {}}},
  };
  for (const tc& c : cases) {
    auto [rule, err] = parseBusyRule(c.in);
    EXPECT_FALSE(err) << c.in << ": " << err.text();
    EXPECT_EQ(rule, c.want) << c.in;
  }
}

// Two kinds of refusal are kept apart. A value that is no object, an unknown member or broken JSON
// gets the general message; a ports or processes member that is valid JSON but breaks its rule
// gets that member's own. So 2e1, a JSON number equal to 20, gets the ports message, while 022
// gets the general one.
TEST(ParseBusyRule, Refused) {
  const std::string malformed = "“使用中推迟”设置格式不正确";
  const std::string ports = "“使用中推迟”的端口必须是 1 到 65535 之间互不重复的整数，最多 32 个";
  const std::string names = "“使用中推迟”的进程名必须是 1 到 15 字节、不含“/”且互不重复的名称，最多 32 个";
  // Builds [1,2,...,33], one more than kMaxBusyListSize. The numbers are distinct and in range, so
  // the length alone can be what is refused.
  std::string many = "[";
  for (int i = 1; i <= 33; ++i) many += (i > 1 ? "," : "") + std::to_string(i);
  many += "]";
  const std::map<std::string, std::string> cases = {
      {"true", malformed},
      {"null", malformed},
      {"[22]", malformed},
      {R"({"sessions":"yes"})", malformed},
      {R"({"users":true})", malformed},
      {R"({"ports":[22]} x)", malformed},
      {R"({"ports":22})", ports},
      {R"({"ports":[0]})", ports},
      {R"({"ports":[65536]})", ports},
      {R"({"ports":[22,22]})", ports},
      {R"({"ports":[-1]})", ports},
      {R"({"ports":[22.0]})", ports},
      {R"({"ports":[2e1]})", ports},
      {R"({"ports":[022]})", malformed},  // no JSON number
      {R"({"ports":["22"]})", ports},
      {R"({"ports":)" + many + "}", ports},
      {R"({"processes":"rsync"})", names},
      {R"({"processes":[""]})", names},
      {R"({"processes":["1234567890123456"]})", names},
      {R"({"processes":["a/b"]})", names},
      {R"({"processes":["a\nb"]})", names},
      {R"({"processes":["rsync","rsync"]})", names},
      {R"({"processes":[1]})", names},
  };
  for (const auto& [in, want] : cases) {
    auto [rule, err] = parseBusyRule(in);
    EXPECT_EQ(err.text(), want) << in;
  }
}

// Checks the exact bytes: a quote inside a name is escaped, and a rule that asks for nothing still
// writes its three members with empty lists.
TEST(BusyRule, JSON) {
  std::string out;
  appendJSON(out, busyRule{true, {22, 445}, {"rsync", "a\"b"}});
  EXPECT_EQ(out, R"({"sessions":true,"ports":[22,445],"processes":["rsync","a\"b"]})");
  // appendJSON adds to the string it is given, so the earlier text has to go first.
  out.clear();
  appendJSON(out, busyRule{false, {}, {}});
  EXPECT_EQ(out, R"({"sessions":false,"ports":[],"processes":[]})");
  // What is written reads back as the same rule.
  const busyRule r{false, {2049}, {"borg"}};
  out.clear();
  appendJSON(out, r);
  EXPECT_EQ(parseBusyRule(out).value, r);
}

// Text of a login session's file. An empty service or tty leaves that line out altogether instead
// of writing an empty value, which is how the "no tty" case gets a session without a terminal.
std::string session(std::string_view cls, std::string_view state, std::string_view service, std::string_view tty,
                    bool remote = false) {
  std::string s = "# This is private data. Do not parse.\nUID=1000\nUSER=ann\nACTIVE=1\n";
  s += "STATE=" + std::string(state) + "\nREMOTE=" + (remote ? "1" : "0") + "\nTYPE=tty\nCLASS=" + std::string(cls) +
       "\nSCOPE=session-1.scope\n";
  if (!service.empty()) s += "SERVICE=" + std::string(service) + "\n";
  if (!tty.empty()) s += "TTY=" + std::string(tty) + "\n";
  return s;
}

// n sessions on terminals pts/10 to pts/<n+9>, and the busy names of the first k.
std::map<std::string, std::string> manyTerminals(int n) {
  // Counting from 10 keeps the IDs at two digits (10 to 57 for 48 sessions), so sorting them as
  // text or as numbers gives the same order, and firstTerminals can tell which eight come first.
  std::map<std::string, std::string> out;
  for (int i = 10; i < n + 10; ++i) out[std::to_string(i)] = session("user", "active", "login", "pts/" + std::to_string(i));
  return out;
}
std::vector<std::string> firstTerminals(size_t k) {
  std::vector<std::string> out;
  for (size_t i = 10; i < k + 10; ++i) out.push_back("终端会话 pts/" + std::to_string(i));
  return out;
}

// The long name fills the file to just under a mebibyte: the other lines take 148 of the 200 bytes
// left over. In the odd-bytes case the space also becomes "?", so five marks stand before "[2J".
// In the last cut, 31 letters and a three-byte character make 34 bytes; the cut at 32 keeps one
// byte of the character, shown as "?".
TEST(Busy, Sessions) {
  struct tc {
    std::string name;
    std::map<std::string, std::string> files;  // under run/systemd/sessions
    std::vector<std::string> want;
  } cases[] = {
      {"none", {}, {}},
      {"ssh", {{"3", session("user", "active", "sshd", "", true)}}, {"SSH 会话"}},
      {"console", {{"1", session("user", "online", "login", "tty1")}}, {"终端会话 tty1"}},
      {"remote other", {{"4", session("user", "active", "xrdp", "", true)}}, {"远程会话"}},
      {"no tty", {{"5", session("user", "active", "cockpit", "")}}, {"登录会话"}},
      {"closing", {{"2", session("user", "closing", "sshd", "", true)}}, {}},
      {"manager", {{"c1", session("manager", "active", "systemd-user", "")}}, {}},
      {"greeter", {{"c2", session("greeter", "online", "lightdm", "tty7")}}, {}},
      {"ref fifo name skipped", {{"3.ref", session("user", "active", "sshd", "", true)}}, {}},
      {"two ssh and a console, sorted by ID, named once each",
       {{"7", session("user", "active", "sshd", "", true)},
        {"1", session("user", "active", "login", "tty1")},
        {"8", session("user", "active", "sshd", "", true)}},
       {"终端会话 tty1", "SSH 会话"}},
      {"a terminal's name at the limit", {{"1", session("user", "active", "login", std::string(kMaxTTYName, 't'))}},
       {"终端会话 " + std::string(kMaxTTYName, 't')}},
      {"a terminal's name of nearly a mebibyte, cut",
       {{"1", session("user", "active", "login", std::string((1 << 20) - 200, 't'))}},
       {"终端会话 " + std::string(kMaxTTYName, 't') + "…"}},
      {"odd bytes in a terminal's name", {{"1", session("user", "active", "login", "pts/\xff\xe4\xb8 \x1b[2J\t")}},
       {"终端会话 pts/?????[2J?"}},
      {"a terminal's name cut inside a character",
       {{"1", session("user", "active", "login", std::string(kMaxTTYName - 1, 't') + "确")}},
       {"终端会话 " + std::string(kMaxTTYName - 1, 't') + "?…"}},
      {"at most eight terminals named", manyTerminals(48), firstTerminals(kMaxTerminalNames)},
  };
  for (const tc& c : cases) {
    procTree t;
    // Made even for a case with no sessions: an empty directory means nobody is logged in, while a
    // missing one is an error, as SessionsUnreadable shows.
    t.mkdir("1/root/run/systemd/sessions");
    for (const auto& [n, text] : c.files) t.write("1/root/run/systemd/sessions/" + n, text);
    std::vector<std::string> busy;
    const error err = activeSessions(t.env(), later(), busy);
    EXPECT_FALSE(err) << c.name << ": " << err.text();
    EXPECT_EQ(busy, c.want) << c.name;
  }
}

TEST(Busy, SessionsUnreadable) {
  procTree t;  // no logind
  std::vector<std::string> busy;
  const error err = activeSessions(t.env(), later(), busy);
  ASSERT_TRUE(err);
  // Matches the end of the message because the path before it starts with a random directory name.
  EXPECT_NE(err.text().find("run/systemd/sessions: no such file or directory"), std::string::npos) << err.text();
}

constexpr std::string_view kTCPHead =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
constexpr std::string_view kTCP6Head =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

// One socket row. Addresses are hexadecimal with the bytes of each 32-bit word reversed, as a
// little-endian kernel prints them, but ports read straight: 0016 is 22. State 01 is established,
// 06 time-wait and 0A listening.
std::string row(std::string_view local, std::string_view remote, std::string_view st) {
  return "   0: " + std::string(local) + " " + std::string(remote) + " " + std::string(st) +
         " 00000000:00000000 00:00000000 00000000     0        0 12345 1 0000000000000000 20 4 30 10 -1\n";
}

TEST(Busy, Ports) {
  // 192.168.1.20:22 (0114A8C0:0016) and peers 192.168.1.5 (0501A8C0), 127.0.0.1 (0100007F).
  struct tc {
    std::string name;
    std::string tcp, tcp6;
    std::vector<std::string> want;
  } cases[] = {
      {"listening only", row("00000000:0016", "00000000:0000", "0A"), "", {}},
      {"established from the LAN", row("0114A8C0:0016", "0501A8C0:C350", "01"), "", {"端口 22 的连接"}},
      {"from loopback", row("0100007F:0016", "0100007F:C350", "01"), "", {}},
      {"from 127.1.2.3", row("0100007F:0016", "0302017F:C350", "01"), "", {}},
      {"time-wait", row("0114A8C0:0016", "0501A8C0:C350", "06"), "", {}},
      {"a port not listed", row("0114A8C0:0050", "0501A8C0:C350", "01"), "", {}},
      {"outgoing to a listed port is the remote's", row("0114A8C0:C350", "0501A8C0:0016", "01"), "", {}},
      {"tcp6 from the LAN", "",
       row("00000000000000000000000000000000:01BD", "B80D0120000000000000000001000000:C350", "01"),
       {"端口 445 的连接"}},
      {"tcp6 from ::1", "", row("00000000000000000000000001000000:01BD", "00000000000000000000000001000000:C350", "01"),
       {}},
      {"tcp6 from ::ffff:127.0.0.1", "",
       row("0000000000000000FFFF00000100007F:01BD", "0000000000000000FFFF00000100007F:C350", "01"), {}},
      {"tcp6 from ::ffff:192.168.1.5", "",
       row("0000000000000000FFFF00000114A8C0:0801", "0000000000000000FFFF00000501A8C0:C350", "01"),
       {"端口 2049 的连接"}},
      {"both tables, named in the owner's order, once each",
       row("0114A8C0:0801", "0501A8C0:C350", "01") + row("0114A8C0:0016", "0501A8C0:C351", "01") +
           row("0114A8C0:0016", "0601A8C0:C352", "01"),
       row("00000000000000000000000000000000:01BD", "B80D0120000000000000000001000000:C350", "01"),
       {"端口 22 的连接", "端口 445 的连接", "端口 2049 的连接"}},
      {"a short line is passed over", "   0: 0114A8C0:0016\n" + row("0114A8C0:0016", "0501A8C0:C350", "01"), "",
       {"端口 22 的连接"}},
  };
  for (const tc& c : cases) {
    procTree t;
    t.write("1/net/tcp", std::string(kTCPHead) + c.tcp);
    t.write("1/net/tcp6", std::string(kTCP6Head) + c.tcp6);
    std::vector<std::string> busy;
    const error err = connectedPorts(t.env(), {22, 445, 2049}, later(), busy);
    EXPECT_FALSE(err) << c.name << ": " << err.text();
    EXPECT_EQ(busy, c.want) << c.name;
  }
}

// With no tcp6 file the IPv4 table still answers and no error comes back; it takes both tables
// missing to make the source unreadable, and the error then names tcp.
TEST(Busy, PortsOneTableIsEnough) {
  procTree t;
  t.write("1/net/tcp", std::string(kTCPHead) + row("0114A8C0:0016", "0501A8C0:C350", "01"));
  std::vector<std::string> busy;
  EXPECT_FALSE(connectedPorts(t.env(), {22}, later(), busy));
  EXPECT_EQ(busy, std::vector<std::string>{"端口 22 的连接"});

  procTree none;
  busy.clear();
  const error err = connectedPorts(none.env(), {22}, later(), busy);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("/1/net/tcp: no such file or directory"), std::string::npos) << err.text();
}

// Names come back in the order the rule lists them, not in pid order: borg has pid 10 and rsync 11
// and 12, yet rsync is first, and once. Directories whose names are not numbers, such as "self",
// are passed over even though they hold a matching comm.
TEST(Busy, Processes) {
  struct tc {
    std::string name;
    std::map<std::string, std::string> comms;  // pid -> comm
    std::vector<std::string> want;
  } cases[] = {
      {"none", {{"1", "systemd\n"}, {"200", "sshd\n"}}, {}},
      {"one", {{"1", "systemd\n"}, {"4321", "rsync\n"}}, {"进程 rsync"}},
      {"two, in the owner's order", {{"10", "borg\n"}, {"11", "rsync\n"}, {"12", "rsync\n"}},
       {"进程 rsync", "进程 borg"}},
      {"the whole name only", {{"10", "rsyncd\n"}, {"11", "borgmatic\n"}}, {}},
      {"not a process directory", {{"self", "rsync\n"}, {"net", "borg\n"}}, {}},
      {"without a line feed", {{"10", "borg"}}, {"进程 borg"}},
  };
  for (const tc& c : cases) {
    procTree t;
    t.mkdir("1");
    for (const auto& [pid, comm] : c.comms) t.write(pid + "/comm", comm);
    t.mkdir("99");  // a process that ended between the listing and the read
    std::vector<std::string> busy;
    const error err = runningProcesses(t.env(), {"rsync", "borg"}, later(), busy);
    EXPECT_FALSE(err) << c.name << ": " << err.text();
    EXPECT_EQ(busy, c.want) << c.name;
  }
}

// The first tree has no process 1, so sessions and connections are unreadable, yet the process
// list is still read and finds borg: one failed source does not stop the others.
TEST(Busy, CheckNamesUnreadableSources) {
  procTree t;
  t.write("300/comm", "borg\n");
  const busyRule rule{true, {22}, {"borg"}};
  const busyReport r = checkBusy(rule, t.env());
  EXPECT_EQ(r.Busy, std::vector<std::string>{"进程 borg"});
  EXPECT_EQ(r.Unreadable, (std::vector<std::string>{"登录会话", "TCP 连接"}));
  EXPECT_TRUE(r.busy());

  // Only what the rule asks for is read.
  const busyReport quiet = checkBusy(busyRule{false, {}, {"rsync"}}, t.env());
  EXPECT_FALSE(quiet.busy());
  EXPECT_TRUE(quiet.Unreadable.empty());

  // Out of time: every source counts as unreadable and not busy.
  busyEnv spent = t.env();
  // The files added next would make the host busy through tty1 and borg, so an empty Busy shows
  // that the spent limit, not a lack of data, decided the result.
  spent.TimeLimit = std::chrono::milliseconds(0);
  t.mkdir("1/root/run/systemd/sessions");
  t.write("1/root/run/systemd/sessions/1", session("user", "active", "login", "tty1"));
  t.write("1/net/tcp", std::string(kTCPHead));
  const busyReport late = checkBusy(rule, spent);
  EXPECT_FALSE(late.busy());
  EXPECT_EQ(late.Unreadable, (std::vector<std::string>{"登录会话", "TCP 连接", "进程列表"}));
  EXPECT_EQ(joinNames(late.Unreadable), "登录会话、TCP 连接、进程列表");
}

}  // namespace
}  // namespace noctwake
