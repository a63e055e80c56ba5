/*
 * Runs the RTC functions against a temporary directory in place of /dev and a shell script in
 * place of rtcwake, so that no real alarm is touched. The tests fill the directory with files,
 * links and directories, call a function with env_ and compare the returned list, path or error
 * text. Where programs should run, the script's log shows for which devices, with which arguments
 * and in which order; an empty log means that the fake was not run.
 */
#include "power/rtc.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace noctwake {
namespace {

namespace fs = std::filesystem;

// A fake /dev and a fake rtcwake that appends its arguments, one run per line,
// to a log; it fails with status 3 for the device named in FAIL_DEVICE.
class RTCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ + "/dev");
    fs::create_directories(root_ + "/bin");
    env_.DevDir = root_ + "/dev";
    env_.SearchPath = root_ + "/bin";
    // Set before writeRTCWake, which passes this path on to the fake tool.
    log_ = root_ + "/runs.log";
    writeRTCWake("");
  }
  // failDevice: the device argument for which the fake fails, or empty.
  void writeRTCWake(const std::string& failDevice) {
    // The script's second argument is the device, because runRTCWake puts -d and the device first.
    // The failure text is wrapped in blanks and empty lines to show that the error text is
    // trimmed, and the success path writes to stderr to show that output alone is no failure. An
    // empty failDevice matches no device path, so each run succeeds.
    writeFakeTool(root_ + "/bin/rtcwake", log_,
                  "if [ \"$2\" = '" + failDevice + "' ]; then\n"
                  "  printf '  \\nrtcwake: cannot open %s\\n\\n' \"$2\"\n"
                  "  exit 3\n"
                  "fi\n"
                  "echo 'alarm set' >&2");
  }
  void touchDev(const std::string& name) { std::ofstream(env_.DevDir + "/" + name); }
  std::string dev(const std::string& name) const { return env_.DevDir + "/" + name; }
  // Tests rely on this being empty when the fake has not run.
  std::string runs() const {
    return readText(log_);
  }
  static std::vector<std::string> names(const std::vector<rtc>& list) {
    std::vector<std::string> out;
    for (const rtc& r : list) {
      // Checked for each entry on the way, so list tests that go through names also hold WakeAlarm
      // to being empty.
      EXPECT_EQ(r.WakeAlarm, "") << r.Name;
      out.push_back(r.Name);
    }
    return out;
  }

  // Must stay above root_: members are initialised in the order of declaration, and root_ takes
  // its value from tmp_.path().
  tempDir tmp_{"noctwake-rtc"};
  std::string root_ = tmp_.path();
  std::string log_;
  hostEnv env_;
};

using names_t = std::vector<std::string>;

TEST_F(RTCTest, ListTakesNonDirectoriesNamedRTC) {
  touchDev("rtc0");                                         // regular file
  fs::create_symlink("rtc0", dev("rtc"));                   // the usual link
  fs::create_symlink("/nonexistent/rtc9", dev("rtc9"));     // dangling link: still an entry
  fs::create_directories(dev("rtc1"));                      // directory: never
  fs::create_directories(dev("rtcdir"));
  // The link's own type counts, not that of its target, so rtc5 is listed although rtc1 itself is
  // left out as a directory.
  fs::create_symlink(env_.DevDir + "/rtc1", dev("rtc5"));   // link to a directory: an entry
  touchDev("rtc0x");                                        // listed, rejected later
  touchDev("rt");
  touchDev("xrtc0");
  touchDev("RTC0");
  touchDev("null");
  // Making a device node needs privileges, so other users get a regular file. Both are
  // non-directories, and the expected list stays the same.
  if (geteuid() == 0) {
    ASSERT_EQ(mknod(dev("rtc7").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);  // like /dev/null
  } else {
    touchDev("rtc7");
  }

  auto [list, err] = listRTCs(env_);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(names(list), (names_t{"rtc", "rtc0", "rtc0x", "rtc5", "rtc7", "rtc9"}));
}

TEST_F(RTCTest, ListIsSortedByBytes) {
  // The last bytes sort as + (0x2b), - (0x2d), digits, Z, then 0xc3. The comparison is unsigned;
  // with signed bytes the name with 0xc3 would come first. Digits are not read as numbers, so
  // rtc10 precedes rtc2.
  for (const char* n : {"rtc2", "rtc10", "rtc", "rtc1", "rtc\xc3\xa9", "rtc-1", "rtc+1", "rtcZ"}) touchDev(n);
  auto [list, err] = listRTCs(env_);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(names(list), (names_t{"rtc", "rtc+1", "rtc-1", "rtc1", "rtc10", "rtc2", "rtcZ", "rtc\xc3\xa9"}));
}

TEST_F(RTCTest, ListWithoutRTCsIsEmpty) {
  touchDev("null");
  // The name fits, but a directory is no RTC, and finding none is an empty list rather than an
  // error.
  fs::create_directories(dev("rtc0"));
  auto [list, err] = listRTCs(env_);
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(list.empty());
}

TEST_F(RTCTest, ListFailsWhenTheDirectoryCannotBeRead) {
  touchDev("file");
  env_.DevDir = root_ + "/missing";
  auto [list, err] = listRTCs(env_);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(err.text(), "无法读取 RTC：open " + root_ + "/missing: no such file or directory");
  // The cause is the error without the prefix that listRTCs wraps around it.
  EXPECT_EQ(err.cause().text(), "open " + root_ + "/missing: no such file or directory");

  // A regular file exists but cannot be opened with O_DIRECTORY, which gives a different system
  // error from the missing path above.
  env_.DevDir = root_ + "/dev/file";
  EXPECT_EQ(listRTCs(env_).err.text(), "无法读取 RTC：open " + env_.DevDir + ": not a directory");
}

TEST_F(RTCTest, ListAsJSON) {
  EXPECT_EQ(toJSON({}), "[]");
  EXPECT_EQ(toJSON({{"rtc", ""}, {"rtc0", ""}}), R"([{"name":"rtc","wakeAlarm":""},{"name":"rtc0","wakeAlarm":""}])");
  // Angle brackets are escaped as in the notification body. A non-empty WakeAlarm is written out
  // too, although listRTCs leaves that field empty.
  EXPECT_EQ(toJSON({{"rtc<0>", "x"}}), R"([{"name":"rtc\u003c0\u003e","wakeAlarm":"x"}])");
}

TEST_F(RTCTest, WakeAlarmPathChecksTheName) {
  struct testCase {
    std::string name;
    bool validName;
  };
  // What follows rtc must be an int64 in text form with at most one sign. For 9223372036854775808
  // the digits before the last give 922337203685477580, which is above (limit - 8) / 10 =
  // 922337203685477579, so it is refused; a final 7 just fits. The negative limit is one higher.
  // Leading zeros keep the value at 0, so a long text can still be valid.
  const testCase cases[] = {
      {"rtc", false},
      {"RTC0", false},
      {"Rtc0", false},
      {"rt", false},
      {"", false},
      {"rtc0a", false},
      {"rtc+", false},
      {"rtc-", false},
      {"rtc+-1", false},
      {"rtc 0", false},
      {"rtc0 ", false},
      {"rtc0\n", false},
      {"rtc1.0", false},
      {"rtc/0", false},
      {"rtc0x10", false},
      {"rtc\xef\xbc\x90", false},  // full-width digit zero
      {"rtc9223372036854775808", false},
      {"rtc-9223372036854775809", false},
      {"rtc99999999999999999999", false},
      {"rtc0", true},
      {"rtc7", true},
      {"rtc007", true},
      {"rtc+0", true},
      {"rtc-1", true},
      {"rtc9223372036854775807", true},
      {"rtc-9223372036854775808", true},
      {"rtc+9223372036854775807", true},
      {"rtc00000000000000000000000009223372036854775807", true},
  };
  for (const testCase& c : cases) {
    // Printed in escaped form, so that a trailing line break or a non-ASCII byte can be seen in a
    // failure message.
    SCOPED_TRACE(::testing::PrintToString(c.name));
    // Without a device a valid name fails the later device check instead.
    auto [path, err] = wakeAlarmPath(env_, c.name);
    EXPECT_EQ(path, "");
    EXPECT_EQ(err.text(), c.validName ? "RTC " + c.name + " 不支持 wakealarm" : "RTC 名称不合法");
    EXPECT_FALSE(err.cause());
    // The device is created only after the first check, so one pass covers a valid name both
    // without and with its device. A name that is empty or holds a slash cannot be made as a plain
    // entry and skips the second check.
    if (c.validName) {
      touchDev(c.name);
      auto [path2, err2] = wakeAlarmPath(env_, c.name);
      EXPECT_FALSE(err2) << err2.text();
      EXPECT_EQ(path2, dev(c.name));
    } else if (c.name.find('/') == std::string::npos && !c.name.empty()) {
      // An invalid name stays invalid when an entry of that name exists.
      touchDev(c.name);
      EXPECT_EQ(wakeAlarmPath(env_, c.name).err.text(), "RTC 名称不合法");
    }
  }
}

// The existence check uses stat, which follows links: rtc8 passes through its target, while the
// dangling rtc9 fails even though listRTCs would list it. The number is not normalised either, so
// rtc007 does not find rtc7.
TEST_F(RTCTest, WakeAlarmPathNeedsThatVeryDevice) {
  touchDev("rtc7");
  fs::create_symlink("rtc7", dev("rtc8"));
  fs::create_symlink("/nonexistent/rtc0", dev("rtc9"));
  fs::create_directories(dev("rtc3"));
  struct testCase {
    std::string name;
    std::string wantErr;
  };
  const testCase cases[] = {
      {"rtc7", ""},
      {"rtc8", ""},  // a link that resolves
      {"rtc3", ""},  // any kind of file
      {"rtc007", "RTC rtc007 不支持 wakealarm"},  // not the same as rtc7
      {"rtc+7", "RTC rtc+7 不支持 wakealarm"},
      {"rtc9", "RTC rtc9 不支持 wakealarm"},  // dangling link
      {"rtc0", "RTC rtc0 不支持 wakealarm"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto [path, err] = wakeAlarmPath(env_, c.name);
    EXPECT_EQ(err.text(), c.wantErr);
    EXPECT_EQ(path, c.wantErr.empty() ? dev(c.name) : "");
  }
  // Only the default directory is read here, to show that without a test's override the paths lie
  // under /dev.
  hostEnv defaults;
  EXPECT_EQ(defaults.DevDir + "/rtc0", "/dev/rtc0");
}

TEST_F(RTCTest, SetWakeAlarmRunsRTCWakeWithUnixSeconds) {
  touchDev("rtc0");
  // 2026-12-14T23:30:00Z plus half a second.
  const int64_t at = 1797291000 * kSecond + kSecond / 2;
  struct testCase {
    instant at;
    std::string seconds;
  };
  // Seconds are rounded down, not toward zero: one nanosecond before the epoch gives -1, and one
  // nanosecond before -1 second gives -2. The half second in the first rows is dropped in the same
  // way.
  const testCase cases[] = {
      {{at, false}, "1797291000"},
      {{at, true}, "1797291000"},  // the zone does not change the instant
      {{0, false}, "0"},
      {{0, true}, "0"},
      {{kSecond - 1, false}, "0"},
      {{-1, false}, "-1"},  // rounded toward the past
      {{-kSecond, true}, "-1"},
      {{-kSecond - 1, false}, "-2"},
      {{-86400 * kSecond, false}, "-86400"},
  };
  std::string want;
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.seconds);
    // An error converts to true when set, so EXPECT_FALSE means success.
    EXPECT_FALSE(setWakeAlarm(env_, "rtc0", c.at));
    want += "rtcwake -d " + dev("rtc0") + " -m no -t " + c.seconds + "\n";
  }
  // One comparison after the loop covers the arguments, the order and that each call ran the tool
  // exactly once.
  EXPECT_EQ(runs(), want);
}

TEST_F(RTCTest, SetWakeAlarmErrors) {
  touchDev("rtc0");
  EXPECT_EQ(setWakeAlarm(env_, "rtc", {}).text(), "RTC 名称不合法");
  EXPECT_EQ(setWakeAlarm(env_, "rtc1", {}).text(), "RTC rtc1 不支持 wakealarm");
  // Both names were refused by wakeAlarmPath, before any program was started.
  EXPECT_EQ(runs(), "");

  writeRTCWake(dev("rtc0"));
  error err = setWakeAlarm(env_, "rtc0", {});
  EXPECT_EQ(err.text(), "rtcwake 失败：exit status 3: rtcwake: cannot open " + dev("rtc0"));
  // Two layers are unwrapped: first the prefix added by runRTCWake, then the tool's output, which
  // leaves the bare exit status.
  EXPECT_EQ(err.cause().cause().text(), "exit status 3");

  // The lookup uses env_.SearchPath, so an existing directory without the tool is not needed. The
  // tool printed nothing, which is why the message ends in a colon and a space.
  env_.SearchPath = root_ + "/nowhere";
  EXPECT_EQ(setWakeAlarm(env_, "rtc0", {}).text(),
            "rtcwake 失败：exec: \"rtcwake\": executable file not found in $PATH: ");
}

TEST_F(RTCTest, ClearAllDisablesEveryValidDevice) {
  fs::create_symlink("rtc0", dev("rtc"));
  touchDev("rtc0");
  touchDev("rtc1");
  touchDev("rtc0x");
  fs::create_symlink("/nonexistent/rtc2", dev("rtc2"));
  fs::create_directories(dev("rtc3"));
  touchDev("rtc10");
  // Names that wakeAlarmPath refuses are passed over without an error: bare rtc, rtc0x and the
  // dangling rtc2. The directory rtc3 is not listed at all. rtc0 is therefore disabled once, not a
  // second time through the link rtc.
  EXPECT_FALSE(clearWakeAlarms(env_));
  EXPECT_EQ(runs(), "rtcwake -d " + dev("rtc0") + " -m disable\n" +  //
                        "rtcwake -d " + dev("rtc1") + " -m disable\n" +  //
                        "rtcwake -d " + dev("rtc10") + " -m disable\n");
}

TEST_F(RTCTest, ClearAllWithNothingToClear) {
  fs::create_symlink("rtc0", dev("rtc"));  // bare rtc, and its target is missing too
  touchDev("null");
  EXPECT_FALSE(clearWakeAlarms(env_));
  // If a run were attempted now, the missing program would turn the result into an error.
  env_.SearchPath = root_ + "/nowhere";  // nothing runs, so no lookup either
  EXPECT_FALSE(clearWakeAlarms(env_));
  EXPECT_EQ(runs(), "");
}

TEST_F(RTCTest, ClearAllStopsAtTheFirstFailure) {
  touchDev("rtc0");
  touchDev("rtc1");
  writeRTCWake(dev("rtc0"));
  error err = clearWakeAlarms(env_);
  EXPECT_EQ(err.text(), "rtcwake 失败：exit status 3: rtcwake: cannot open " + dev("rtc0"));
  // The failing run is in the log as well, and rtc1 was not tried after it.
  EXPECT_EQ(runs(), "rtcwake -d " + dev("rtc0") + " -m disable\n");

  // A later failure leaves the earlier devices done.
  std::ofstream(log_, std::ios::trunc).close();
  // The log was emptied first, so it holds only this second pass. rtc2 is added as a device after
  // the failing one, to show that the loop stops in the middle too.
  writeRTCWake(dev("rtc1"));
  touchDev("rtc2");
  EXPECT_EQ(clearWakeAlarms(env_).text(), "rtcwake 失败：exit status 3: rtcwake: cannot open " + dev("rtc1"));
  EXPECT_EQ(runs(), "rtcwake -d " + dev("rtc0") + " -m disable\nrtcwake -d " + dev("rtc1") + " -m disable\n");
}

TEST_F(RTCTest, ClearAllErrors) {
  touchDev("rtc0");
  env_.SearchPath = root_ + "/nowhere";
  EXPECT_EQ(clearWakeAlarms(env_).text(),
            "rtcwake 失败：exec: \"rtcwake\": executable file not found in $PATH: ");

  // The search path is still unusable, yet the error is about the directory: the listing comes
  // first, and its failure ends the call.
  env_.DevDir = root_ + "/missing";
  EXPECT_EQ(clearWakeAlarms(env_).text(), "无法读取 RTC：open " + root_ + "/missing: no such file or directory");
}

TEST_F(RTCTest, RunRTCWakeFailures) {
  struct testCase {
    std::string body;
    std::string want;
  };
  // White space is trimmed at both ends only, so the line break and indent inside the second
  // message survive. Output of nothing but white space leaves an empty text after the colon, and a
  // tool killed by a signal is reported by the signal instead of an exit status.
  const testCase cases[] = {
      {"echo fine; exit 0", ""},
      {"printf '\\n  rtcwake: bad\\n  second line \\n\\n'; exit 1", "rtcwake 失败：exit status 1: rtcwake: bad\n  second line"},
      {"printf ' \\n\\t\\n'; exit 1", "rtcwake 失败：exit status 1: "},
      {"kill -KILL $$", "rtcwake 失败：signal: killed: "},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.body);
    // Replaces the logging fake, so these runs are judged by the returned error alone. The device
    // is a mere argument that the scripts do not open.
    writeScript(root_ + "/bin/rtcwake", c.body);
    error err = runRTCWake(env_, "/dev/rtc0", {"-m", "disable"});
    EXPECT_EQ(err.text(), c.want);
  }

  // The program name comes from the host description.
  env_.RTCWake = "other-rtcwake";
  // The empty argument list is accepted; the command would then consist of -d and the device only.
  EXPECT_EQ(runRTCWake(env_, "/dev/rtc0", {}).text(),
            "rtcwake 失败：exec: \"other-rtcwake\": executable file not found in $PATH: ");
}

}  // namespace
}  // namespace noctwake
