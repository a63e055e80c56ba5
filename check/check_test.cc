#include "check/check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_support.h"

namespace noctwake {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A fake host under a temporary folder: /dev, /sys/class/rtc, /qorvix/var,
// /etc/adjtime, /etc/localtime and a search path holding a fake nsenter that
// logs its arguments and answers as NSENTER_OUT / NSENTER_EXIT say.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"/dev", "/rtc", "/var", "/etc", "/bin"}) fs::create_directories(root_ + d);
    env_.Host.DevDir = root_ + "/dev";
    env_.Host.RTCClassDir = root_ + "/rtc";
    env_.Host.VarDir = root_ + "/var";
    env_.Host.AdjtimeFile = root_ + "/etc/adjtime";
    env_.Host.LocaltimeFile = root_ + "/etc/localtime";
    env_.Host.SearchPath = root_ + "/bin";
    env_.Host.Now = [] { return instant{1765789200LL * kSecond, false}; };  // 2025-12-15T09:00:00Z
    env_.TZ = "UTC";
  }
  void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  // An RTC as the kernel shows it; nullptr leaves a file out.
  void addRTC(const std::string& name, const char* wakealarm, const char* wakeup) {
    write(env_.Host.DevDir + "/" + name, "");
    if (wakealarm) write(env_.Host.RTCClassDir + "/" + name + "/wakealarm", wakealarm);
    if (wakeup) write(env_.Host.RTCClassDir + "/" + name + "/device/power/wakeup", wakeup);
  }
  void fakeNSEnter(const std::string& out, int status) {
    writeFakeTool(root_ + "/bin/nsenter", root_ + "/nsenter.log",
                  "printf '%s' '" + out + "'\nexit " + std::to_string(status));
  }
  std::string nsenterLog() const {
    return readText(root_ + "/nsenter.log");
  }

  tempDir tmp_{"noctwake-check"};
  std::string root_ = tmp_.path();
  checkEnv env_;
};

struct expectLine {
  mark Mark;
  const char* text;  // a part of the line's text
  const char* hint;  // a part of its hint; "" for none
};

void expectLines(const std::vector<checkLine>& got, const std::vector<expectLine>& want) {
  ASSERT_EQ(got.size(), want.size()) << formatReport(got);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(got[i].Text);
    EXPECT_EQ(got[i].Mark, want[i].Mark);
    EXPECT_THAT(got[i].Text, HasSubstr(want[i].text));
    if (*want[i].hint) {
      EXPECT_THAT(got[i].Hint, HasSubstr(want[i].hint));
    } else {
      EXPECT_EQ(got[i].Hint, "");
    }
  }
}

TEST_F(CheckTest, NoRTCNamesTheComposeDevicesLineAndTheDriver) {
  fs::create_directories(env_.Host.DevDir + "/rtc0");  // a folder is no device
  write(env_.Host.DevDir + "/rtcx", "");               // nor is a name without a number
  expectLines(checkRTCs(env_), {{mark::fail, "none under", "`- /dev/rtc0:/dev/rtc0` under `devices:`"}});
  EXPECT_THAT(checkRTCs(env_)[0].Hint, HasSubstr("kernel driver"));
  EXPECT_THAT(checkRTCs(env_)[0].Hint, HasSubstr("RTC rtc0 不支持 wakealarm"));
}

TEST_F(CheckTest, UnreadableDevIsAFailure) {
  env_.Host.DevDir = root_ + "/missing";
  expectLines(checkRTCs(env_), {{mark::fail, "RTC devices: ", "listing /dev"}});
}

TEST_F(CheckTest, EachRTCGetsItsAlarmAndWakeupLines) {
  scopedZone utc("UTC");
  addRTC("rtc0", "", "enabled\n");
  addRTC("rtc1", "1765800000\n", "disabled\n");
  addRTC("rtc2", nullptr, nullptr);
  expectLines(checkRTCs(env_), {
                                   {mark::ok, "RTC devices: rtc0, rtc1, rtc2", ""},
                                   {mark::ok, "rtc0: wake alarm supported, none pending", ""},
                                   {mark::ok, "rtc0: wakeup enabled", ""},
                                   {mark::ok, "rtc1: wake alarm supported, one pending for 2025-12-15T12:00:00", ""},
                                   {mark::fail, "rtc1: wakeup is \"disabled\"", "echo enabled > "},
                                   {mark::fail, "rtc2: no wake alarm to read (open ", "bind /sys/class/rtc"},
                                   {mark::fail, "rtc2: wakeup setting unreadable (open ", "choose another RTC"},
                               });
  EXPECT_THAT(checkRTCs(env_)[4].Hint, HasSubstr(env_.Host.RTCClassDir + "/rtc1/device/power/wakeup"));
}

TEST_F(CheckTest, RTCWakeIsLookedUpNotRun) {
  expectLines({checkRTCWakeProgram(env_)}, {{mark::fail, "not found", "util-linux"}});
  const std::string path = root_ + "/bin/rtcwake";
  std::ofstream(path) << "#!/bin/sh\ntouch '" << root_ << "/rtcwake-ran'\n";
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  expectLines({checkRTCWakeProgram(env_)}, {{mark::ok, path.c_str(), ""}});
  EXPECT_FALSE(fs::exists(root_ + "/rtcwake-ran"));
}

TEST_F(CheckTest, Adjtime) {
  struct {
    const char* name;
    const char* text;  // nullptr: missing; "/": a directory
    expectLine want;
  } cases[] = {
      {"missing", nullptr, {mark::unknown, "absent, so rtcwake takes the RTC to keep UTC", "LOCAL"}},
      {"directory", "/", {mark::fail, "a directory, not a file (podman-compose", "rmdir "}},
      {"utc", "0.0 0 0.0\n0\nUTC\n", {mark::ok, "the RTC keeps UTC", ""}},
      {"local", "0.0 0 0.0\n0\nLOCAL\n", {mark::ok, "the RTC keeps local time", ""}},
      {"no newline at the end", "0.0 0 0.0\n0\nUTC", {mark::ok, "keeps UTC", ""}},
      {"odd third line", "0.0 0 0.0\n0\nutc\n", {mark::fail, "third line is \"utc\", neither", "timedatectl"}},
      {"two lines", "0.0 0 0.0\n0\n", {mark::fail, "third line is \"\"", "UTC or LOCAL"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(env_.Host.AdjtimeFile);
    if (c.text && std::string(c.text) == "/") {
      fs::create_directories(env_.Host.AdjtimeFile);
    } else if (c.text) {
      write(env_.Host.AdjtimeFile, c.text);
    }
    expectLines({checkAdjtime(env_)}, {c.want});
  }
}

TEST_F(CheckTest, ZoneAndTimeNow) {
  scopedZone utc("UTC");
  const std::string lt = env_.Host.LocaltimeFile;
  struct {
    const char* name;
    std::optional<std::string> tz;
    const char* localtime;  // nullptr: missing; "->x": a link to x; else a regular file
    expectLine want;
  } cases[] = {
      {"TZ", "Asia/Shanghai", nullptr, {mark::ok, "local zone: \"Asia/Shanghai\" (from TZ)", ""}},
      {"TZ empty", "", nullptr, {mark::ok, "local zone: UTC (TZ is set and empty)", ""}},
      {"link", std::nullopt, "->/usr/share/zoneinfo/Europe/Berlin", {mark::ok, "local zone: Europe/Berlin (from ", ""}},
      {"copy", std::nullopt, "TZif", {mark::ok, "(a copy, which names no zone)", ""}},
      {"nothing", std::nullopt, nullptr, {mark::unknown, "local zone: UTC (no TZ and no ", "/etc/localtime"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(lt);
    env_.TZ = c.tz;
    if (c.localtime && c.localtime[0] == '-') {
      fs::create_symlink(c.localtime + 2, lt);
    } else if (c.localtime) {
      write(lt, c.localtime);
    }
    const checkLine line = checkZone(env_);
    expectLines({line}, {c.want});
    EXPECT_THAT(line.Text, HasSubstr("time now 2025-12-15T09:00:00Z"));
  }
}

TEST_F(CheckTest, WritableVarDirIsProbedWithoutTouchingTheSchedule) {
  const std::string schedule = env_.Host.scheduleFile();
  write(schedule, "{\"rtc\":\"rtc0\"}");
  struct stat before;
  ASSERT_EQ(stat(schedule.c_str(), &before), 0);
  expectLines({checkVarDir(env_)}, {{mark::ok, "writable (a probe file was created and removed); a schedule is stored", ""}});
  struct stat after;
  ASSERT_EQ(stat(schedule.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ino, before.st_ino);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(env_.Host.VarDir)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"daily-schedule.json"});
}

TEST_F(CheckTest, VarDirFailures) {
  fs::remove_all(env_.Host.VarDir);
  expectLines({checkVarDir(env_)}, {{mark::fail, "does not exist", "./data:/qorvix/var"}});
  EXPECT_FALSE(fs::exists(env_.Host.VarDir)) << "the check created the folder";
  write(env_.Host.VarDir, "");
  expectLines({checkVarDir(env_)}, {{mark::fail, "not a directory", "Move whatever is there aside"}});
  env_.Host.VarDir = "/proc/self";  // not writable, even for root
  expectLines({checkVarDir(env_)}, {{mark::fail, "not writable (open /proc/self/.noctwake-check-", "ReadWritePaths="}});
}

TEST_F(CheckTest, HostShutdownRunsOnlyTheTest) {
  fakeNSEnter("", 0);
  expectLines({checkHostShutdown(env_)}, {{mark::ok, "entered, and the host's /sbin/shutdown is there", ""}});
  EXPECT_EQ(nsenterLog(), "nsenter -t 1 -m -u -i -n -p -- test -x /sbin/shutdown\n");
}

TEST_F(CheckTest, HostShutdownFailures) {
  struct {
    const char* name;
    const char* out;
    int status;
    expectLine want;
  } cases[] = {
      {"no shutdown there", "", 1, {mark::fail, "entered, but there is no executable /sbin/shutdown", "`pid: host`"}},
      {"ptrace", "nsenter: cannot open /proc/1/ns/ipc: Permission denied", 1,
       {mark::fail, "failed: exit status 1: nsenter: cannot open /proc/1/ns/ipc: Permission denied", "SYS_PTRACE"}},
      {"setns", "nsenter: reassociate to namespace 'ns/ipc' failed: Operation not permitted", 1,
       {mark::fail, "failed: exit status 1: nsenter: reassociate", "SYS_ADMIN and SYS_CHROOT"}},
      {"other", "nsenter: something else", 2, {mark::fail, "failed: exit status 2: nsenter: something else", "troubleshooting"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeNSEnter(c.out, c.status);
    expectLines({checkHostShutdown(env_)}, {c.want});
  }
}

TEST_F(CheckTest, HostShutdownWithoutNSEnterOrAsProcessOne) {
  expectLines({checkHostShutdown(env_)}, {{mark::fail, "nsenter: not found", "util-linux"}});
  fakeNSEnter("", 0);
  env_.ProcessOne = true;
  expectLines({checkHostShutdown(env_)}, {{mark::fail, "process 1 of its own PID namespace", "`pid: host`"}});
  EXPECT_EQ(nsenterLog(), "") << "nsenter ran";
}

// A listener on the loopback that answers each connection with `reply`
// (nothing at all when empty) and keeps it open until the test ends.
class fakeListener {
 public:
  explicit fakeListener(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
    int off = 0;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin6_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[1024];
      (void)::recv(c, buf, sizeof buf, 0);
      if (!reply_.empty()) (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      conn_ = c;
    });
  }
  ~fakeListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::string reply_;
  int fd_ = -1;
  int conn_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(CheckTest, PortFree) {
  env_.Port = freePort();
  expectLines({checkPort(env_)}, {{mark::ok, "free", ""}});
}

TEST_F(CheckTest, PortHeldByARunningInstanceOrAnother) {
  struct {
    const char* name;
    const char* reply;
    expectLine want;
  } cases[] = {
      {"instance", "HTTP/1.1 204 No Content\r\n\r\n", {mark::ok, "served by a running instance", ""}},
      {"other server", "HTTP/1.1 200 OK\r\n\r\n", {mark::fail, "taken by another program (GET /healthz: HTTP/1.1 200 OK)", "ss -ltnp"}},
      {"not HTTP", "SSH-2.0-x", {mark::fail, "an answer that is not HTTP", "ss -ltnp"}},
      {"silent", "", {mark::fail, "no answer within 3 s", "ss -ltnp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeListener l(c.reply);
    env_.Port = l.port();
    expectLines({checkPort(env_)}, {c.want});
  }
}

// A listener that answers a byte at a time, one every 200 ms, for as long as it runs.
class tricklingListener {
 public:
  tricklingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      const std::string reply = "HTTP/1.1 204 No Content\r\n\r\n";
      for (std::size_t i = 0; !stop_ && i < 300; ++i) {
        if (::send(c, reply.data() + i % 10, 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      ::close(c);
    });
  }
  ~tricklingListener() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The port probe has one limit for the whole exchange: a trickle of bytes
// cannot stretch it.
TEST_F(CheckTest, PortProbeEndsWithinItsLimit) {
  tricklingListener l;
  const auto start = std::chrono::steady_clock::now();
  const std::string status = [&] {
    // The probe sees the port taken when the check cannot bind it; here it
    // is asked directly, on the listener's port.
    env_.Port = l.port();
    return checkPort(env_).Text;
  }();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(status, "port " + std::to_string(l.port()) +
                        ": taken by another program (GET /healthz: no whole status line within 3 s)");
}

// With the whole check's time spent, the probes left are not started.
TEST_F(CheckTest, ProbesAfterTheWholeCheckTimeAreNotStarted) {
  fakeNSEnter("", 0);
  env_.Deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  fakeListener l("HTTP/1.1 204 No Content\r\n\r\n");
  env_.Port = l.port();
  const char* hint = "Run the check again; the lines above say what took the time.";
  expectLines({checkHostShutdown(env_), checkPort(env_)},
              {{mark::fail, "process 1's namespaces: not looked at: the check's 20 s were spent", hint},
               {mark::fail, ": not looked at: the check's 20 s were spent", hint}});
  EXPECT_EQ(nsenterLog(), "") << "a program ran";
}

TEST(CheckReport, MarksHintsSummaryAndExitStatus) {
  const std::string header = "noctwake check: what this machine offers the service (nothing is changed)\n";
  const checkLine ok{mark::ok, "a", ""}, unknown{mark::unknown, "b", "look here"};
  const checkLine failC{mark::fail, "c", "do this"}, failD{mark::fail, "d", "do that"};
  struct reportCase {
    std::vector<checkLine> lines;
    std::string body;     // after the header
    std::string summary;  // the last line
    int status;
  } cases[] = {
      {{ok, unknown}, "✓ a\n? b\n    look: look here\n",
       "No ✗: the service has what it needs here; the ? lines need a look by hand.\n", 0},
      {{ok, failC, unknown}, "✓ a\n✗ c\n    fix: do this\n? b\n    look: look here\n",
       "1 ✗ line to fix before the first night; see the README's troubleshooting.\n", 1},
      {{ok, unknown, failC, failD}, "✓ a\n? b\n    look: look here\n✗ c\n    fix: do this\n✗ d\n    fix: do that\n",
       "2 ✗ lines to fix before the first night; see the README's troubleshooting.\n", 1},
      {{}, "", "No ✗: the service has what it needs here; the ? lines need a look by hand.\n", 0},
  };
  for (const reportCase& c : cases) {
    SCOPED_TRACE(c.summary);
    EXPECT_EQ(formatReport(c.lines), header + c.body + "\n" + c.summary);
    EXPECT_EQ(exitStatus(c.lines), c.status);
  }
}

TEST_F(CheckTest, RunChecksCoversEveryRequirementOnce) {
  addRTC("rtc0", "", "enabled\n");
  write(env_.Host.AdjtimeFile, "0.0 0 0.0\n0\nUTC\n");
  fakeNSEnter("", 0);
  env_.Port = freePort();
  const std::vector<checkLine> lines = runChecks(env_);
  std::vector<std::string> starts;
  for (const checkLine& l : lines) starts.push_back(l.Text.substr(0, l.Text.find(':')));
  EXPECT_EQ(starts, (std::vector<std::string>{"RTC devices", "rtc0", "rtc0", "rtcwake", env_.Host.AdjtimeFile,
                                              "local zone", env_.Host.VarDir, "process 1's namespaces", "port " +
                                              std::to_string(env_.Port), "firmware wake"}));
  EXPECT_EQ(exitStatus(lines), 1);  // no rtcwake on the search path
  EXPECT_EQ(lines.back().Mark, mark::unknown);
}

}  // namespace
}  // namespace noctwake
