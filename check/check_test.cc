/*
 * Runs the host check against a fake machine built in a temporary folder. The fixture points an
 * environment at that folder and fixes the clock, and shell scripts stand in for nsenter and
 * systemctl. Most tests write the files a probe reads, call one check function and hand its lines
 * to expectLines, which compares marks exactly and texts and hints by substring. The port tests
 * use real sockets served from a background thread. The order of steps inside a test matters,
 * because later cases build on files that earlier ones left in the folder.
 */
#include "check/check.h"
#include "history/history.h"
#include "schedule/daily_schedule.h"
#include "service/api.h"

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

#include "auth/auth.h"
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
  // The starting host is root with every capability bit set, and has no RTC, no adjtime, no kernel
  // log and no tools. The folders named by SystemdRunDir and ProcOneRoot are not created here, so
  // systemd counts as absent until a test creates them.
  void SetUp() override {
    for (const char* d : {"/dev", "/rtc", "/var", "/etc", "/bin"}) fs::create_directories(root_ + d);
    env_.Host.DevDir = root_ + "/dev";
    env_.Host.RTCClassDir = root_ + "/rtc";
    env_.Host.VarDir = root_ + "/var";
    env_.Host.AdjtimeFile = root_ + "/etc/adjtime";
    env_.Host.LocaltimeFile = root_ + "/etc/localtime";
    env_.Host.SearchPath = root_ + "/bin";
    // A fixed clock makes the expected dates literal: this Monday at 09:00 UTC puts an off time of
    // 23:00 on the same day and a wake at 07:30 on Tuesday.
    env_.Host.Now = [] { return instant{1765789200LL * kSecond, false}; };  // 2025-12-15T09:00:00Z
    env_.TZ = "UTC";
    env_.Uid = 0;
    env_.CapEff = ~0ULL;
    env_.KernelLog = root_ + "/dev/kmsg";
    env_.SystemdRunDir = root_ + "/run/systemd/system";
    env_.ProcOneRoot = root_ + "/proc1";
    env_.Systemctl = "systemctl";
  }
  // Creates missing parent folders and replaces the whole content of an existing file. It follows
  // a symlink at path, so a link has to be removed before its name is reused.
  void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  // An RTC as the kernel shows it; nullptr leaves a file out.
  void addRTC(const std::string& name, const char* wakealarm, const char* wakeup) {
    // The device node is an ordinary empty file, which the check accepts as a device; a folder of
    // the same name is refused.
    write(env_.Host.DevDir + "/" + name, "");
    if (wakealarm) write(env_.Host.RTCClassDir + "/" + name + "/wakealarm", wakealarm);
    if (wakeup) write(env_.Host.RTCClassDir + "/" + name + "/device/power/wakeup", wakeup);
  }
  // Calling it again replaces the script, so a loop can change the answer per case. The text is
  // pasted into a single-quoted shell word: quotes inside it end and reopen that word and are
  // missing from what the script prints.
  void fakeNSEnter(const std::string& out, int status) {
    writeFakeTool(root_ + "/bin/nsenter", root_ + "/nsenter.log",
                  "printf '%s' '" + out + "'\nexit " + std::to_string(status));
  }
  // A systemctl that prints out and logs its arguments.
  void fakeSystemctl(const std::string& out, int status = 0) {
    // The script sits in the folder that SearchPath names, which is how the bare name in
    // env_.Systemctl leads to it.
    const std::string path = root_ + "/bin/systemctl";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it is made executable and run. The log is opened with >>, so calls add up over the
    // cases of one test.
    std::ofstream(path) << "#!/bin/sh\n"
                           "echo \"$*\" >> '" << root_ << "/systemctl.log'\n"
                           "printf '%s' '" << out << "'\n"
                           "exit " << status << "\n";
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }
  // A file that does not exist reads as an empty string, which lets a test assert that a tool's
  // log is empty to show the tool did not run.
  std::string fileText(const std::string& path) const {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string nsenterLog() const {
    return readText(root_ + "/nsenter.log");
  }

  // Declaration order matters: root_ is initialised from tmp_, and members are destroyed in
  // reverse, so tmp_ outlives both root_ and env_.
  tempDir tmp_{"noctwake-check"};
  std::string root_ = tmp_.path();
  checkEnv env_;
};

// What one line has to look like. Marks must be equal, while text and hint are matched by a part,
// so tests pin the wording that matters and leave out paths that change per run.
struct expectLine {
  mark Mark;
  const char* text;  // a part of the line's text
  const char* hint;  // a part of its hint; "" for none
};

// Compares the lines in order, one expectation for each. A single result is passed as a
// one-element list.
void expectLines(const std::vector<checkLine>& got, const std::vector<expectLine>& want) {
  // The counts must match before the loop indexes both vectors. A failure here leaves this
  // function but not the calling test, and prints the whole report to show which line is extra or
  // absent.
  ASSERT_EQ(got.size(), want.size()) << formatReport(got);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(got[i].Text);
    EXPECT_EQ(got[i].Mark, want[i].Mark);
    EXPECT_THAT(got[i].Text, HasSubstr(want[i].text));
    // An empty expected hint has to be a case of its own: every string contains the empty string,
    // so a substring match would let an unwanted hint pass.
    if (*want[i].hint) {
      EXPECT_THAT(got[i].Hint, HasSubstr(want[i].hint));
    } else {
      EXPECT_EQ(got[i].Hint, "");
    }
  }
}

// Both entries made here look like RTCs by name but must be skipped, leaving one ✗ line and no
// lines per device.
TEST_F(CheckTest, NoRTCNamesTheComposeDevicesLineAndTheDriver) {
  fs::create_directories(env_.Host.DevDir + "/rtc0");  // a folder is no device
  write(env_.Host.DevDir + "/rtcx", "");               // nor is a name without a number
  expectLines(checkRTCs(env_), {{mark::fail, "none under", "`- /dev/rtc0:/dev/rtc0` under `devices:`"}});
  EXPECT_THAT(checkRTCs(env_)[0].Hint, HasSubstr("kernel driver"));
  // The hint also quotes this Chinese message, which says that RTC rtc0 does not support
  // wakealarm.
  EXPECT_THAT(checkRTCs(env_)[0].Hint, HasSubstr("RTC rtc0 不支持 wakealarm"));
}

// A device folder that cannot be listed is reported apart from one that lists fine but holds no
// RTC: the text differs, and the hint names the listing.
TEST_F(CheckTest, UnreadableDevIsAFailure) {
  env_.Host.DevDir = root_ + "/missing";
  expectLines(checkRTCs(env_), {{mark::fail, "RTC devices: ", "listing /dev"}});
}

TEST_F(CheckTest, EachRTCGetsItsAlarmAndWakeupLines) {
  // The pending alarm is printed in the process's local zone, so the zone is pinned to UTC for the
  // expected time to hold on any machine.
  scopedZone utc("UTC");
  addRTC("rtc0", "", "enabled\n");
  // 1765800000 is 10800 s after the fixed clock, hence 12:00:00 on the same day. An empty
  // wakealarm, as on rtc0, means no alarm is pending, whereas an absent file, as on rtc2, is a
  // failure.
  addRTC("rtc1", "1765800000\n", "disabled\n");
  addRTC("rtc2", nullptr, nullptr);
  // One line lists the devices, then each gives two, the alarm before the wakeup setting: 1 + 3 ×
  // 2 = 7 lines. Other tests rely on this order when they index the result.
  expectLines(checkRTCs(env_), {
                                   {mark::ok, "RTC devices: rtc0, rtc1, rtc2", ""},
                                   {mark::ok, "rtc0: wake alarm supported, none pending", ""},
                                   {mark::ok, "rtc0: wakeup enabled", ""},
                                   {mark::ok, "rtc1: wake alarm supported, one pending for 2025-12-15T12:00:00", ""},
                                   {mark::fail, "rtc1: wakeup is \"disabled\"", "echo enabled > "},
                                   {mark::fail, "rtc2: no wake alarm to read (open ", "bind /sys/class/rtc"},
                                   {mark::fail, "rtc2: wakeup setting unreadable (open ", "choose another RTC"},
                               });
  // Index 4 is rtc1's wakeup line; its hint must give the full path under the configured class
  // folder, so that the echo command can be used as printed.
  EXPECT_THAT(checkRTCs(env_)[4].Hint, HasSubstr(env_.Host.RTCClassDir + "/rtc1/device/power/wakeup"));
}

TEST_F(CheckTest, RTCWakeIsLookedUpNotRun) {
  // The fake search path is still empty, so an rtcwake installed on the machine running the test
  // must not be found.
  expectLines({checkRTCWakeProgram(env_)}, {{mark::fail, "not found", "util-linux"}});
  const std::string path = root_ + "/bin/rtcwake";
  // This rtcwake leaves a marker file if it is executed; the absence of that file at the end shows
  // that the check merely located the program.
  std::ofstream(path) << "#!/bin/sh\ntouch '" << root_ << "/rtcwake-ran'\n";
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  expectLines({checkRTCWakeProgram(env_)}, {{mark::ok, path.c_str(), ""}});
  EXPECT_FALSE(fs::exists(root_ + "/rtcwake-ran"));
}

// The verdict rests on the third line of the file, which must be spelled exactly: \"utc\" in lower
// case fails. An absent file is just a ?, since rtcwake then has a default, and a last line
// without a newline still counts.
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
    // remove_all copes with a file, a folder or nothing at all. The folder left by the
    // \"directory\" case would otherwise keep the next case from writing its file.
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
  // The time in the line follows the process's zone, not env_.TZ: the Asia/Shanghai case still
  // expects 09:00:00Z.
  scopedZone utc("UTC");
  const std::string lt = env_.Host.LocaltimeFile;
  struct {
    const char* name;
    // Unset and empty are different inputs: without TZ the check turns to the localtime file,
    // while an empty TZ means UTC and is reported as such.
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
    // Removes the link itself, not its target. This must come before the \"copy\" case, whose
    // write would otherwise follow the link left by the \"link\" case into the system's zone
    // files.
    fs::remove(lt);
    env_.TZ = c.tz;
    if (c.localtime && c.localtime[0] == '-') {
      // Skips the two characters of \"->\" to get the link's target.
      fs::create_symlink(c.localtime + 2, lt);
    } else if (c.localtime) {
      write(lt, c.localtime);
    }
    const checkLine line = checkZone(env_);
    expectLines({line}, {c.want});
    EXPECT_THAT(line.Text, HasSubstr("time now 2025-12-15T09:00:00Z"));
  }
}

// The zone the host's process 1 sees, against this process's own.
TEST_F(CheckTest, ZoneOfTheHostAgainstTheContainers) {
  scopedZone utc("UTC");
  env_.TZ = std::nullopt;
  // The host's file is looked up below process 1's root, while lt stands for the file this process
  // sees.
  const std::string lt = env_.Host.LocaltimeFile, host = env_.ProcOneRoot + "/etc/localtime";
  fs::create_symlink("/usr/share/zoneinfo/Asia/Shanghai", lt);
  const struct {
    const char* name;
    const char* host;  // nullptr: unreadable
    expectLine want;
  } cases[] = {
      {"not readable", nullptr, {mark::ok, "local zone: Asia/Shanghai (from ", ""}},
      {"the same", "/usr/share/zoneinfo/Asia/Shanghai", {mark::ok, "local zone: Asia/Shanghai (from ", ""}},
      {"another", "/usr/share/zoneinfo/America/New_York",
       {mark::unknown, "/etc/localtime holds another zone; time now 2025-12-15T09:00:00Z",
        "docker compose up -d --force-recreate"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's copy, since copy_file refuses to overwrite an existing file. When
    // nothing is there yet, remove simply returns false.
    fs::remove(host);
    if (c.host) {
      fs::create_directories(fs::path(host).parent_path());
      // copy_file follows links and leaves a regular file, so the host side carries zone data
      // without a name. The comparison therefore has to work on content, and the test needs the
      // system's zone files installed.
      fs::copy_file(c.host, host);
    }
    expectLines({checkZone(env_)}, {c.want});
  }
}

TEST_F(CheckTest, WritableVarDirIsProbedWithoutTouchingTheSchedule) {
  // The stored schedule must still be the same file after the probe, so its state is taken before
  // and after.
  const std::string schedule = env_.Host.scheduleFile();
  write(schedule, "{\"rtc\":\"rtc0\"}");
  struct stat before;
  ASSERT_EQ(stat(schedule.c_str(), &before), 0);
  expectLines({checkVarDir(env_)}, {{mark::ok, "writable (a probe file was created and removed); a schedule is stored", ""}});
  struct stat after;
  ASSERT_EQ(stat(schedule.c_str(), &after), 0);
  // The two values catch different kinds of rewrite: writing in place moves the modification time,
  // and replacing the file by a rename changes the inode.
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ino, before.st_ino);
  std::vector<std::string> left;
  // Listing the folder shows that the probe file is gone and that nothing else was left next to
  // the schedule.
  for (const auto& e : fs::directory_iterator(env_.Host.VarDir)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"daily-schedule.json"});
}

TEST_F(CheckTest, VarDirFailures) {
  fs::remove_all(env_.Host.VarDir);
  expectLines({checkVarDir(env_)}, {{mark::fail, "does not exist", "./data:/qorvix/var"}});
  EXPECT_FALSE(fs::exists(env_.Host.VarDir)) << "the check created the folder";
  // The folder was removed above and not recreated, so this puts a plain file at the very path
  // where the folder is expected.
  write(env_.Host.VarDir, "");
  expectLines({checkVarDir(env_)}, {{mark::fail, "not a directory", "Move whatever is there aside"}});
  // Clearing permission bits on a temporary folder would prove nothing when the tests run as root,
  // because root passes those checks; procfs refuses to create the probe file for anyone.
  env_.Host.VarDir = "/proc/self";  // not writable, even for root
  expectLines({checkVarDir(env_)}, {{mark::fail, "not writable (open /proc/self/.noctwake-check-", "ReadWritePaths="}});
}

TEST_F(CheckTest, HostShutdownRunsOnlyTheTest) {
  fakeNSEnter("", 0);
  expectLines({checkHostShutdown(env_)}, {{mark::ok, "entered, and the host's /sbin/shutdown is there", ""}});
  // Comparing the whole log, not a part, shows there was exactly one run with exactly these
  // arguments. `test -x` just asks whether the file is executable and starts nothing on the host.
  EXPECT_EQ(nsenterLog(), "nsenter -t 1 -m -u -i -n -p -- test -x /sbin/shutdown\n");
}

// Exit status 1 is ambiguous: `test` uses it for \"not there\" and nsenter for its own failures.
// The output tells them apart: silence means the namespaces were entered, and a message means they
// were not. The message also picks the hint, a failed open pointing to SYS_PTRACE and a failed
// reassociate to SYS_ADMIN and SYS_CHROOT.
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
  // When the process is itself process 1, `-t 1` would lead back into its own namespaces and say
  // nothing about the host. The check must answer without starting nsenter, even though a working
  // one is on the path.
  env_.ProcessOne = true;
  expectLines({checkHostShutdown(env_)}, {{mark::fail, "process 1 of its own PID namespace", "`pid: host`"}});
  EXPECT_EQ(nsenterLog(), "") << "nsenter ran";
}

// A listener on the loopback that answers each connection with `reply`
// (nothing at all when empty) and keeps it open until the test ends.
class fakeListener {
 public:
  // The socket is bound and listening before the constructor returns, so a test can connect at
  // once without waiting for the thread.
  explicit fakeListener(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
    // Turning off IPV6_V6ONLY lets the one socket take the port for IPv4 as well as IPv6, so the
    // probe meets it over either.
    int off = 0;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    // Zeroing the address leaves the port at 0, which asks the kernel for a free one; getsockname
    // then tells which it chose.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin6_port);
    ::listen(fd_, 4);
    // Serves a single connection and then ends, so each listener is good for one probe. It starts
    // last, once the socket it uses is ready.
    thread_ = std::thread([this] {
      // Blocks until a probe connects or the destructor shuts the socket down; in the second case
      // accept fails and the thread ends.
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[1024];
      (void)::recv(c, buf, sizeof buf, 0);
      // MSG_NOSIGNAL turns a write to a departed client into an error rather than a SIGPIPE that
      // would end the test program.
      if (!reply_.empty()) (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      // The connection is kept, not closed: a close would reach the probe as end of stream, and
      // the \"silent\" case needs a peer that stays connected and says nothing.
      conn_ = c;
    });
  }
  // The order matters: shutdown wakes a thread still waiting in accept, join waits for it to
  // finish, and the descriptors are closed last so that their numbers cannot be reused under it.
  ~fakeListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    // The thread writes conn_, and it is read here after the join, so it needs no lock. It is
    // still -1 if no probe connected.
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

// A taken port is fine when the answer to GET /healthz is a 204, and a ✗ for anything else. Even a
// 200 means another program, so the status code alone decides between the first two cases. The
// silent case really waits out the 3 s limit.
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
    // A new listener per case, destroyed at the end of the iteration, because one serves a single
    // connection.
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
      // With 300 bytes at 200 ms each, the trickle would last 60 s if nothing stopped it, far
      // beyond the probe's limit.
      for (std::size_t i = 0; !stop_ && i < 300; ++i) {
        // i % 10 repeats the first ten characters, \"HTTP/1.1 2\", so the bytes look like HTTP but
        // no line end is ever sent and the status line stays unfinished. A send that does not go
        // through means the probe has left.
        if (::send(c, reply.data() + i % 10, 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      ::close(c);
    });
  }
  // stop_ is set before the join, so the thread leaves its loop after at most the sleep in
  // progress instead of sending the remaining bytes.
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
  // Atomic because the destructor sets it while the thread reads it in its loop.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The port probe has one limit for the whole exchange: a trickle of bytes
// cannot stretch it.
TEST_F(CheckTest, PortProbeEndsWithinItsLimit) {
  // A timeout per read would not end this exchange, since a byte arrives every 200 ms and restarts
  // it; a limit on the whole does.
  tricklingListener l;
  const auto start = std::chrono::steady_clock::now();
  const std::string status = [&] {
    // The probe sees the port taken when the check cannot bind it; here it
    // is asked directly, on the listener's port.
    env_.Port = l.port();
    return checkPort(env_).Text;
  }();
  // The bound is loose for slow machines but half the 60 s that the trickle can last, so a probe
  // that reads to the end still fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(status, "port " + std::to_string(l.port()) +
                        ": taken by another program (GET /healthz: no whole status line within 3 s)");
}

// With the whole check's time spent, the probes left are not started.
TEST_F(CheckTest, ProbesAfterTheWholeCheckTimeAreNotStarted) {
  // Both fakes would give a ✓ if they were asked, so any probe that starts despite the spent time
  // shows up as a wrong mark.
  fakeNSEnter("", 0);
  // A deadline one second in the past leaves no time at all. The 20 s in the expected text is the
  // standard limit for a whole check, not a value worked out from this deadline.
  env_.Deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  fakeListener l("HTTP/1.1 204 No Content\r\n\r\n");
  env_.Port = l.port();
  const char* hint = "Run the check again; the lines above say what took the time.";
  expectLines({checkHostShutdown(env_), checkPort(env_)},
              {{mark::fail, "process 1's namespaces: not looked at: the check's 20 s were spent", hint},
               {mark::fail, ": not looked at: the check's 20 s were spent", hint}});
  EXPECT_EQ(nsenterLog(), "") << "a program ran";
}

// Pins the full report: header, lines with indented hints, a blank line, then the summary. A ?
// line changes neither the summary nor the exit status, an empty list passes, and the wording
// turns plural from two ✗ lines on.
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
  // Keeps each line's label, the part before its first colon, so the test fixes the set and order
  // of checks without their findings. rtc0 appears twice, for its alarm and for its wakeup
  // setting.
  for (const checkLine& l : lines) starts.push_back(l.Text.substr(0, l.Text.find(':')));
  EXPECT_EQ(starts, (std::vector<std::string>{"privileges", "RTC devices", "rtc0", "rtc0", "RTC alarm reach",
                                              "rtcwake", env_.Host.AdjtimeFile, "local zone", env_.Host.VarDir,
                                              "process 1's namespaces", "port " + std::to_string(env_.Port),
                                              "password", "firmware wake", "tonight"}));
  EXPECT_EQ(exitStatus(lines), 1);  // no rtcwake on the search path
  // With no stored schedule there is still a closing verdict line. No unit line is expected, since
  // the fake host has no systemd folder.
  EXPECT_EQ(lines.back().Mark, mark::verdict);
}

// Bits 21, 18 and 19 are Linux's numbers for CAP_SYS_ADMIN, CAP_SYS_CHROOT and CAP_SYS_PTRACE;
// those three alone are enough. An unreadable capability set passes as plain root without naming
// any, and a user other than root fails even with all bits set.
TEST_F(CheckTest, Privileges) {
  struct {
    unsigned uid;
    std::optional<std::uint64_t> caps;
    expectLine want;
  } cases[] = {
      {0, ~0ULL, {mark::ok, "privileges: root, with SYS_ADMIN, SYS_CHROOT and SYS_PTRACE", ""}},
      {0, std::nullopt, {mark::ok, "privileges: root", ""}},
      {0, (1ULL << 21) | (1ULL << 18) | (1ULL << 19), {mark::ok, "root, with SYS_ADMIN", ""}},
      {0, ~0ULL & ~(1ULL << 19), {mark::fail, "privileges: root, but without SYS_PTRACE", "cap_add"}},
      {0, 0, {mark::fail, "privileges: root, but without SYS_ADMIN, SYS_CHROOT, SYS_PTRACE", "cap_add"}},
      {1000, ~0ULL, {mark::fail, "privileges: not root (uid 1000)", "sudo noctwake check"}},
  };
  for (const auto& c : cases) {
    env_.Uid = c.uid;
    env_.CapEff = c.caps;
    expectLines({checkPrivileges(env_)}, {c.want});
  }
}

TEST_F(CheckTest, UnitOnlyUnderSystemdWithReadOnlyQueries) {
  fakeSystemctl("LoadState=loaded\nActiveState=active\nUnitFileState=enabled\n");
  // The fake systemctl would report a healthy unit, so an empty result together with the empty log
  // shows that the missing folder settles the matter before anything is run.
  EXPECT_FALSE(checkUnit(env_).has_value());  // no /run/systemd/system: a container
  EXPECT_EQ(fileText(root_ + "/systemctl.log"), "");
  // From here on the host counts as run by systemd; the folder's presence is enough.
  fs::create_directories(env_.SystemdRunDir);
  struct {
    const char* out;
    int status;
    expectLine want;
  } cases[] = {
      {"LoadState=loaded\nActiveState=active\nUnitFileState=enabled\n", 0,
       {mark::ok, "noctwake.service: enabled and active", ""}},
      {"LoadState=loaded\nActiveState=inactive\nUnitFileState=disabled\n", 0,
       {mark::fail, "noctwake.service: disabled, inactive, so it does not start at boot",
        "systemctl enable --now noctwake"}},
      {"LoadState=loaded\nActiveState=failed\nUnitFileState=enabled\n", 0,
       {mark::fail, "noctwake.service: enabled, but failed", "journalctl -u noctwake"}},
      {"LoadState=not-found\nActiveState=inactive\nUnitFileState=\n", 0,
       {mark::fail, "noctwake.service: no such unit (not-found), so nothing starts the service at boot",
        "Debian package"}},
      {"", 1, {mark::unknown, "noctwake.service: systemctl show failed: exit status 1", "systemctl status"}},
  };
  for (const auto& c : cases) {
    fakeSystemctl(c.out, c.status);
    auto got = checkUnit(env_);
    ASSERT_TRUE(got.has_value());
    expectLines({*got}, {c.want});
  }
  // A part is matched because the log holds one entry for each case of the loop.
  EXPECT_THAT(fileText(root_ + "/systemctl.log"),
              HasSubstr("show noctwake.service -p LoadState -p UnitFileState -p ActiveState\n"));
}

// The log names a chip by driver and bus address. Its \"registered as rtc0\" line ties that name
// to the device, so \"alarms up to one day\" on rtc_cmos 00:01 becomes a finding about rtc0. A
// chip without such a line keeps its kernel name, as rtc-x 1-0068 does.
TEST_F(CheckTest, AlarmReachAsTheKernelLogStatesIt) {
  expectLines(checkAlarmReach(env_),
              {{mark::unknown, "RTC alarm reach: not stated in the kernel log (open ", "dmesg"}});
  // /dev/kmsg records, another driver's line between, a dictionary line.
  write(env_.KernelLog,
        "6,330,1001,-;rtc_cmos 00:01: RTC can wake from S4\n"
        "6,331,1002,-;rtc_cmos 00:01: registered as rtc0\n"
        " SUBSYSTEM=pnp\n"
        "6,332,1003,-;usb 1-1: new device\n"
        "6,333,1004,-;rtc_cmos 00:01: alarms up to one day, y3k, 242 bytes nvram\n"
        "6,334,1005,-;rtc-x 1-0068: no alarms\n");
  expectLines(checkAlarmReach(env_),
              {{mark::fail, "rtc-x 1-0068: no alarms (kernel: rtc-x 1-0068)", "no alarm interrupt"},
               {mark::ok, "rtc0: alarms up to one day (kernel: rtc_cmos 00:01)", ""}});
  // A plain log (dmesg's text) reads the same; an enabled schedule whose wake
  // lies more than a day ahead is beyond the reach. Now is 09:00 UTC.
  write(env_.KernelLog, "rtc_cmos 00:01: registered as rtc0\nrtc_cmos 00:01: alarms up to one day, y3k\n");
  // The next off is 23:00 today, so the wake after it is 22:00 tomorrow, 37 hours from 09:00 and
  // beyond a reach of 24. The hint's time is that wake less one day, 22:00 today, when the alarm
  // comes into reach.
  write(env_.Host.scheduleFile(), R"({"rtc":"rtc0","wakeTime":"22:00","offTime":"23:00","enabled":true})");
  expectLines(checkAlarmReach(env_),
              {{mark::fail, "rtc0: alarms up to one day (kernel: rtc_cmos 00:01), but the next wake, "
                            "2025-12-16T22:00:00Z, is further ahead",
                "submit the schedule again after 2025-12-15T22:00:00Z"}});
  // A wake at 07:30 tomorrow is 22.5 hours away, inside the one-day reach, so the same log now
  // gives a ✓.
  write(env_.Host.scheduleFile(), R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true})");
  expectLines(checkAlarmReach(env_), {{mark::ok, "rtc0: alarms up to one day (kernel: rtc_cmos 00:01)", ""}});
}

TEST_F(CheckTest, TonightComparesThePendingPowerOffAndAlarmWithTheNextEvents) {
  // Now is 2025-12-15T09:00:00Z: off 23:00 today, wake 07:30 tomorrow.
  const std::string wake = "1765870200\n";     // 07:30:00Z
  addRTC("rtc0", "", "enabled\n");
  // The file in which systemd keeps a scheduled shutdown, looked up below process 1's root so that
  // it is the host's and not the container's.
  const std::string scheduled = env_.ProcOneRoot + "/run/systemd/shutdown/scheduled";
  // Runs the whole check afresh on each call, so it sees whatever files the test has written
  // since; the verdict for tonight is the last line.
  auto verdict = [this] { return checkTonight(env_).back(); };

  EXPECT_EQ(verdict().Text, "tonight: no schedule is set, so the host stays on");
  // A stored but disabled schedule must read the same as no schedule at all.
  write(env_.Host.scheduleFile(), R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":false})");
  EXPECT_EQ(verdict().Text, "tonight: no schedule is set, so the host stays on");
  EXPECT_EQ(verdict().Mark, mark::verdict);

  // The hour has one digit here, yet the verdict prints 07:30. The power-off line is a ? and the
  // alarm line a ✗, and the ✗ wins: \"not armed\" rather than \"not confirmed\".
  write(env_.Host.scheduleFile(), R"({"rtc":"rtc0","wakeTime":"7:30","offTime":"23:00","enabled":true})");
  expectLines(checkTonight(env_),
              {{mark::unknown, "power-off: process 1 is not systemd", "2025-12-15T23:00:00Z"},
               {mark::fail, "rtc0: no alarm set, though the wake is 2025-12-16T07:30:00Z", "restart the service"},
               {mark::verdict, "tonight: off 23:00, wake 07:30 — not armed", ""}});

  // Process 1 now counts as systemd and the alarm matches the wake, which leaves the pending
  // power-off as the one thing that varies in the cases below.
  fs::create_directories(env_.ProcOneRoot + "/run/systemd/system");
  write(env_.Host.RTCClassDir + "/rtc0/wakealarm", wake);
  // USEC is in microseconds since the epoch. 1765839620 s is 23:00:20, and 20 s past the off time
  // still counts as armed; 1765843200 s is midnight, an hour late, and does not. A reboot at the
  // exact time is refused by its MODE, and a file without USEC leaves the answer open.
  struct {
    const char* file;  // nullptr: none
    expectLine want;
    const char* verdict;
  } cases[] = {
      {nullptr, {mark::fail, "power-off: none pending, though the off time is 2025-12-15T23:00:00Z", "Submit"},
       "— not armed"},
      {"USEC=1765839620000000\nWARN_WALL=1\nMODE=poweroff\n",
       {mark::ok, "power-off: pending at 2025-12-15T23:00:20Z", ""}, "tonight: off 23:00, wake 07:30 — armed"},
      {"USEC=1765843200000000\nMODE=poweroff\n",
       {mark::fail, "power-off: pending at 2025-12-16T00:00:00Z, not at the off time 2025-12-15T23:00:00Z", "Submit"},
       "— not armed"},
      {"USEC=1765839600000000\nMODE=reboot\n",
       {mark::fail, "power-off: a reboot is pending at 2025-12-15T23:00:00Z, not a power-off", "Submit"},
       "— not armed"},
      {"MODE=poweroff\n", {mark::unknown, "power-off: " , "shutdown --show"}, "— not confirmed (see the ? lines)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.text);
    // Removes the previous case's file, so that a nullptr case would mean nothing is pending
    // wherever it stood in the table.
    fs::remove(scheduled);
    if (c.file) write(scheduled, c.file);
    const std::vector<checkLine> got = checkTonight(env_);
    ASSERT_EQ(got.size(), 3u);
    expectLines({got[0]}, {c.want});
    expectLines({got[1]}, {{mark::ok, "rtc0: alarm set for 2025-12-16T07:30:00Z", ""}});
    EXPECT_THAT(got[2].Text, HasSubstr(c.verdict));
  }

  // The alarm for another instant is no alarm for tonight's wake.
  write(scheduled, "USEC=1765839600000000\nMODE=poweroff\n");
  // Exactly 86400 s after the right alarm: the same time of day on the wrong date must not match.
  // The power-off was set to the exact off time just before, so the alarm alone causes \"not
  // armed\".
  write(env_.Host.RTCClassDir + "/rtc0/wakealarm", "1765956600\n");
  expectLines({checkTonight(env_)[1]},
              {{mark::fail, "rtc0: alarm set for 2025-12-17T07:30:00Z, not for the wake at 2025-12-16T07:30:00Z",
                "Submit"}});
  EXPECT_EQ(checkTonight(env_)[2].Text, "tonight: off 23:00, wake 07:30 — not armed");
}

TEST_F(CheckTest, VerdictComesLastAfterTheSummary) {
  const std::string report = formatReport({{mark::ok, "a", ""}, {mark::verdict, "tonight: off 23:00, wake 07:30 — armed", ""}});
  // Starts at the first line so that the header need not be repeated here.
  EXPECT_EQ(report.substr(report.find("✓ a")),
            "✓ a\n\nNo ✗: the service has what it needs here; the ? lines need a look by hand.\n"
            "tonight: off 23:00, wake 07:30 — armed\n");
  // A verdict has no weight in the exit status, even one that says \"not armed\"; the ✗ lines it
  // sums up are what make the status 1.
  EXPECT_EQ(exitStatus({{mark::verdict, "tonight: off 23:00, wake 07:30 — not armed", ""}}), 0);
}

}  // namespace
}  // namespace noctwake

namespace noctwake {
namespace {

// 1766221200 is five days after the usual clock, a Saturday at 09:00, and 1765841400 is Monday at
// 23:30, half an hour past the off time. An off at 00:30 falls on the next date but is still
// called tonight, while an off the next evening is \"next\" with its day. The wake names its day
// when it is not the morning after tonight's off.
TEST_F(CheckTest, NextCycleNamesItsDayAndTonightOnlyWhenTonight) {
  struct {
    const char* name;
    int64_t now;  // UTC; 2025-12-15 is a Monday
    const char* schedule;
    const char* want;
  } cases[] = {
      {"every day, in the morning", 1765789200, R"("wakeTime":"07:30","offTime":"23:00")",
       "tonight: off 23:00, wake 07:30"},
      {"off days Mon-Fri, on a Saturday", 1766221200,
       R"("wakeTime":"06:45","offTime":"22:15","offDays":["mon","tue","wed","thu","fri"])",
       "next: off Mon 22:15 (in 2 days), wake Tue 06:45"},
      {"wake days Mon-Fri, on a Saturday", 1766221200,
       R"("wakeTime":"07:30","offTime":"23:00","wakeDays":["mon","tue","wed","thu","fri"])",
       "tonight: off 23:00, wake Mon 07:30"},
      {"an off time after midnight is still tonight", 1765789200, R"("wakeTime":"07:30","offTime":"00:30")",
       "tonight: off 00:30, wake 07:30"},
      {"past today's off time", 1765841400, R"("wakeTime":"07:30","offTime":"23:00")",
       "next: off Tue 23:00 (tomorrow), wake Wed 07:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda is kept in env_ beyond this iteration, so it captures a copy of the number rather
    // than a reference to the case.
    const int64_t now = c.now;
    env_.Host.Now = [now] { return instant{now * kSecond, false}; };
    write(env_.Host.scheduleFile(), std::string(R"({"rtc":"rtc0","enabled":true,)") + c.schedule + "}");
    const std::string verdict = checkTonight(env_).back().Text;
    // Cuts the armed or not armed part, which does not matter here as no alarm or power-off is set
    // up.
    EXPECT_EQ(verdict.substr(0, verdict.find(" — ")), c.want);
  }
}

TEST_F(CheckTest, LastNightFromTheHistory) {
  write(env_.Host.scheduleFile(), R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true})");
  EXPECT_THAT(checkTonight(env_).back().Text, HasSubstr("tonight: "));
  EXPECT_EQ(checkTonight(env_).size(), 3u) << "no history, no line about last night";
  // Now is Monday 09:00: armed Sunday, off 23:00, woke Monday 07:31 by the alarm.
  const int64_t off = 1765753200, wake = 1765783800;
  auto t = [](int64_t s) { return instant{s * kSecond, false}; };
  fs::create_directories(env_.Host.VarDir);
  // The events go in by time: armed an hour before the off, stopped 4 s after it, started 90 s
  // after the planned wake. Delays this small must still read as powered off at 23:00 and back on
  // time.
  for (const std::string& e : {armEvent(t(off - 3600), t(off), t(wake), armSource::page), stopEvent(t(off + 4), true),
                               startEvent(t(wake + 90), wake + 60, true)}) {
    ASSERT_FALSE(appendHistory(env_.Host, e));
  }
  const std::vector<checkLine> got = checkTonight(env_);
  // Last night adds one line, placed before tonight's, so the verdict for tonight stays last for
  // callers that take the back of the list.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].Mark, mark::verdict);
  EXPECT_EQ(got[2].Text, "last night: powered off Sun 23:00, woke Mon 07:30 by its alarm, on time");
  EXPECT_THAT(got[3].Text, HasSubstr("tonight: off 23:00, wake 07:30"));
}

TEST_F(CheckTest, PasswordLine) {
  const std::string warning = "password: none, and the service listens on every address: anyone on your network can "
                              "power this machine off";
  struct {
    std::string listen;
    mark Mark;
    std::string text;
  } open[] = {
      {"", mark::unknown, warning},
      {"0.0.0.0", mark::unknown, "password: none, and the service listens on 0.0.0.0: anyone on your network can "
                                 "power this machine off"},
      {"192.168.1.20", mark::unknown, "password: none, and the service listens on 192.168.1.20: anyone on your "
                                      "network can power this machine off"},
      {"127.0.0.1", mark::ok, "password: none; the service listens on the loopback only"},
      {"127.0.0.53", mark::ok, "password: none; the service listens on the loopback only"},
      {"::1", mark::ok, "password: none; the service listens on the loopback only"},
  };
  for (const auto& c : open) {
    env_.ListenHost = c.listen;
    const checkLine l = checkPassword(env_);
    EXPECT_EQ(l.Mark, c.Mark) << c.listen;
    EXPECT_EQ(l.Text, c.text);
  }
  // Goes back to listening everywhere, the case that warned above; with a password set it becomes
  // a ✓.
  env_.ListenHost = "";
  ASSERT_FALSE(setPassword(env_.Host, "x"));
  ASSERT_FALSE(addToken(env_.Host, "ci").err);
  EXPECT_EQ(checkPassword(env_).Text, "password: set, 1 token");
  EXPECT_EQ(checkPassword(env_).Mark, mark::ok);
  // Replaces the stored hash with text that is not one. A password file that cannot be used is a
  // ✗, not the same as having no password, because every request is then refused.
  write(passwordFile(env_.Host), "x\n");
  const checkLine broken = checkPassword(env_);
  EXPECT_EQ(broken.Mark, mark::fail);
  EXPECT_EQ(broken.Text, "password: " + passwordFile(env_.Host) +
                             "：不是 argon2id 密码散列 (nobody can log in; the page and the API refuse every request)");
  ASSERT_FALSE(removePassword(env_.Host));
  // A bad token file is a ✗ by itself, even with the password removed just before.
  write(tokensFile(env_.Host), "bad\n");
  EXPECT_EQ(checkPassword(env_).Mark, mark::fail);
}

}  // namespace
}  // namespace noctwake

namespace noctwake {
namespace {

// On an RTC that keeps local time the check reads the alarm as the status
// does: the RTC line, the tonight line and the status name the same instant.
TEST_F(CheckTest, AlarmReadsAsTheStatusReadsItOnEitherScale) {
  scopedZone shanghai("Asia/Shanghai");
  env_.Host.Now = [] { return instant{1765789200LL * kSecond, true}; };  // 17:00 in Shanghai
  // The same schedule twice: liveAlarm takes it as an argument, while the check reads it from the
  // file, so the two must be kept equal.
  const dailySchedule s{"rtc0", "07:30", "23:00", true};
  write(env_.Host.scheduleFile(), R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true})");
  // 2025-12-16T07:30:00 counted as UTC: the wake itself on a local-time RTC.
  addRTC("rtc0", "1765870200\n", "enabled\n");
  // LOCALTIME has to be taken as local time just like LOCAL, by the adjtime check as well as by
  // the alarm reading.
  for (const char* adjtime : {"0.0 0 0.0\n0\nLOCAL\n", "0.0 0 0.0\n0\nLOCALTIME\n", "0.0 0 0.0\n0\nUTC\n"}) {
    SCOPED_TRACE(adjtime);
    write(env_.Host.AdjtimeFile, adjtime);
    const std::string at = liveAlarm(env_.Host, s).AlarmAt;
    const bool local = std::string(adjtime).find("LOCAL") != std::string::npos;
    // The raw number means 07:30 on the RTC's own clock. If that clock keeps local time, this is
    // 07:30+08:00, the wake; if it keeps UTC, the alarm goes off at 15:30+08:00, eight hours late,
    // and must be reported as not for the wake.
    EXPECT_EQ(at, local ? "2025-12-16T07:30:00+08:00" : "2025-12-16T15:30:00+08:00");
    EXPECT_EQ(checkRTCs(env_)[1].Text, "rtc0: wake alarm supported, one pending for " + at);
    const std::vector<checkLine> tonight = checkTonight(env_);
    EXPECT_EQ(tonight[1].Text, local ? "rtc0: alarm set for " + at
                                     : "rtc0: alarm set for " + at + ", not for the wake at 2025-12-16T07:30:00+08:00");
    EXPECT_EQ(checkAdjtime(env_).Mark, mark::ok);
  }
}

}  // namespace
}  // namespace noctwake

namespace noctwake {
namespace {

// A reading that never comes back: the lines so far and a ✗ line, by the
// deadline and the grace; a run that ends in time gives its own lines.
TEST(CheckWithinTest, GivesUpOnARunThatDoesNotEnd) {
  checkEnv env;
  using namespace std::chrono_literals;
  // Captures nothing on purpose of the rule that a run given up on keeps going on its thread: a
  // reference to a local of this test could be used after the test has returned.
  auto hangs = [](const checkEnv&, const std::function<void(checkLine)>& add) {
    add({mark::ok, "first", ""});
    std::this_thread::sleep_for(10s);
  };
  const auto start = std::chrono::steady_clock::now();
  const std::vector<checkLine> lines = runChecksWithin(env, 100ms, hangs);
  // Giving up takes about 2.1 s, the limit plus the grace. The bound of 7 s leaves room for a slow
  // machine yet stays below the 10 s sleep, so waiting for the run to end would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kCheckGrace + 5s);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Text, "first");
  EXPECT_EQ(lines[1].Mark, mark::fail);
  // The 100 ms limit is printed as 1 s, in whole seconds.
  EXPECT_EQ(lines[1].Text, "the check: a reading of this host did not come back within 1 s; the lines above are "
                           "what it finished");

  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Writing to a local by reference works here because this run finishes before runChecksWithin
  // returns.
  auto ends = [&deadline](const checkEnv& e, const std::function<void(checkLine)>& add) {
    deadline = e.Deadline;
    add({mark::ok, "one", ""});
    add({mark::fail, "two", "fix"});
  };
  const std::vector<checkLine> done = runChecksWithin(env, 20s, ends);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1].Text, "two");
  // The probes get the same deadline.
  ASSERT_TRUE(deadline.has_value());
  // The deadline was set as 20 s from the start of the call, so measured from now it lies a little
  // under 20 s ahead; more than 19 s shows that it came from the limit passed in.
  EXPECT_LE(*deadline, std::chrono::steady_clock::now() + 20s);
  EXPECT_GT(*deadline, std::chrono::steady_clock::now() + 19s);
}

}  // namespace
}  // namespace noctwake
