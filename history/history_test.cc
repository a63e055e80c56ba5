#include "history/history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/read_file.h"
#include "base/test_support.h"

namespace noctwake {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kT = 1797292800;  // 2026-12-15T00:00:00Z

instant at(int64_t secs) { return instant{secs * kSecond, true}; }

using texts = std::vector<std::string>;

// Events made by fn with the process in the zone tz, so their stamps carry its offset.
template <class F>
texts inZone(const char* tz, F fn) {
  scopedZone zone(tz);
  return fn();
}

class historyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    env_.VarDir = root_ + "/var";
    env_.ProcDir = root_ + "/proc";
    env_.ScheduledShutdownFile = root_ + "/proc/1/root/run/systemd/shutdown/scheduled";
    fs::create_directories(env_.VarDir);
    fs::create_directories(env_.ProcDir);
    env_.Now = [this] { return at(now_); };
  }
  std::string file() { return readFile(env_.historyFile()).value; }
  void put(const std::string& rel, const std::string& text) {
    const fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  scopedZone zone_{"UTC"};
  tempDir tmp_{"noctwake-history"};
  std::string root_;
  hostEnv env_;
  int64_t now_ = kT;
};

TEST_F(historyTest, EventForms) {
  EXPECT_EQ(startEvent(at(kT), kT - 30, true),
            R"({"at":"2026-12-15T00:00:00Z","event":"start","btime":"2026-12-14T23:59:30Z","byAlarm":true})");
  EXPECT_EQ(armEvent(at(kT), at(kT + 3600), at(kT + 7200), armSource::keeper),
            R"({"at":"2026-12-15T00:00:00Z","event":"arm","offAt":"2026-12-15T01:00:00Z",)"
            R"("wakeAt":"2026-12-15T02:00:00Z","source":"keeper"})");
  EXPECT_EQ(postponeEvent(at(kT), at(kT + 900), "SSH 会话"),
            R"({"at":"2026-12-15T00:00:00Z","event":"postpone","until":"2026-12-15T00:15:00Z","reason":"SSH 会话"})");
  EXPECT_EQ(skipEvent(at(kT), "进程 rsync"),
            R"({"at":"2026-12-15T00:00:00Z","event":"skip","reason":"进程 rsync"})");
  EXPECT_EQ(cancelEvent(at(kT)), R"({"at":"2026-12-15T00:00:00Z","event":"cancel"})");
  EXPECT_EQ(failureEvent(at(kT), "rtcwake 失败：x\"y"),
            R"({"at":"2026-12-15T00:00:00Z","event":"failure","message":"rtcwake 失败：x\"y"})");
  EXPECT_EQ(stopEvent(at(kT), false), R"({"at":"2026-12-15T00:00:00Z","event":"stop","shuttingDown":false})");
  EXPECT_EQ(armSourceName(armSource::page), "page");
  EXPECT_EQ(armSourceName(armSource::start), "start");
}

TEST_F(historyTest, AppendAndReadBackTornLine) {
  ASSERT_FALSE(appendHistory(env_, cancelEvent(at(kT - 15 * 86400))));
  ASSERT_FALSE(appendHistory(env_, cancelEvent(at(kT - 86400))));
  // A power cut in the middle of a line.
  { std::ofstream(env_.historyFile(), std::ios::app) << R"({"at":"2026-12-15T00:00:00Z","ev)"; }
  now_ = kT;
  EXPECT_EQ(readHistory(env_, kT - 14 * 86400),
            std::vector<std::string>{R"({"at":"2026-12-14T00:00:00Z","event":"cancel"})"});
  // The next event starts a line of its own; the torn one stays unread.
  ASSERT_FALSE(appendHistory(env_, stopEvent(at(kT), true)));
  EXPECT_EQ(file(),
            "{\"at\":\"2026-11-30T00:00:00Z\",\"event\":\"cancel\"}\n"
            "{\"at\":\"2026-12-14T00:00:00Z\",\"event\":\"cancel\"}\n"
            "{\"at\":\"2026-12-15T00:00:00Z\",\"ev\n"
            "{\"at\":\"2026-12-15T00:00:00Z\",\"event\":\"stop\",\"shuttingDown\":true}\n");
  EXPECT_EQ(historyReply(env_),
            "{\"events\":[{\"at\":\"2026-12-14T00:00:00Z\",\"event\":\"cancel\"},"
            "{\"at\":\"2026-12-15T00:00:00Z\",\"event\":\"stop\",\"shuttingDown\":true}]}\n");
  struct stat st;
  ASSERT_EQ(::stat(env_.historyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(historyTest, LinesThatAreNoEvents) {
  put("var/history.jsonl",
      "not json\n"
      "{\"at\":\"2026-12-15T00:00:00Z\"}\n"                       // no event
      "{\"at\":\"yesterday\",\"event\":\"stop\"}\n"               // no time
      "[1]\n"
      "{\"at\":\"2026-12-15T08:00:00+08:00\",\"event\":\"x\"} z\n"  // trailing text
      "{\"at\":\"2026-12-15T08:00:00+08:00\",\"event\":\"cancel\",\"extra\":[1,{}]}\n"
      "\n");
  EXPECT_EQ(historyReply(env_),
            "{\"events\":[{\"at\":\"2026-12-15T08:00:00+08:00\",\"event\":\"cancel\",\"extra\":[1,{}]}]}\n");
}

TEST_F(historyTest, NoFileIsNoEvents) {
  fs::remove_all(env_.VarDir);
  EXPECT_EQ(historyReply(env_), "{\"events\":[]}\n");
  EXPECT_TRUE(appendHistory(env_, cancelEvent(at(kT))));  // no folder: an error, nothing made
  EXPECT_FALSE(fs::exists(env_.VarDir));
}

TEST_F(historyTest, TrimmedByReplace) {
  std::string lines;
  for (size_t i = 0; i < kHistoryMaxLines; ++i) {
    lines += cancelEvent(at(kT + static_cast<int64_t>(i))) + "\n";
  }
  put("var/history.jsonl", lines);
  ASSERT_FALSE(appendHistory(env_, stopEvent(at(kT + 5000), false)));
  const std::string after = file();
  size_t count = 0;
  for (char c : after) count += c == '\n';
  EXPECT_EQ(count, kHistoryKeepLines);
  // The oldest went; the newest stayed, the new line last.
  const int64_t firstKept = kT + static_cast<int64_t>(kHistoryMaxLines - kHistoryKeepLines + 1);
  EXPECT_EQ(after.substr(0, after.find('\n')), cancelEvent(at(firstKept)));
  EXPECT_EQ(after.substr(after.size() - stopEvent(at(kT + 5000), false).size() - 1),
            stopEvent(at(kT + 5000), false) + "\n");
  EXPECT_FALSE(fs::exists(env_.historyTempFile()));
  // Below the limit, a line is only appended.
  ASSERT_FALSE(appendHistory(env_, cancelEvent(at(kT + 5001))));
  EXPECT_EQ(file(), after + cancelEvent(at(kT + 5001)) + "\n");
}

TEST_F(historyTest, ReplyWindowAcrossZones) {
  const int64_t since = kT - kHistoryReplySpan / kSecond;
  struct tc {
    std::string name;
    const char* zone;
    const char* offset;  // as the stamp shows it
    int64_t at;
    bool shown;
  } cases[] = {
      {"an hour inside, west of UTC", "America/New_York", "-05:00", since + 3600, true},
      {"an hour outside, west of UTC", "America/New_York", "-05:00", since - 3600, false},
      {"an hour inside, east of UTC", "Asia/Shanghai", "+08:00", since + 3600, true},
      {"an hour outside, east of UTC", "Asia/Shanghai", "+08:00", since - 3600, false},
      {"at the window's start, east of UTC", "Asia/Shanghai", "+08:00", since, true},
  };
  for (const tc& c : cases) {
    fs::remove(env_.historyFile());
    const std::string line = inZone(c.zone, [&] { return texts{cancelEvent(at(c.at))}; })[0];
    ASSERT_NE(line.find(c.offset), std::string::npos) << line;
    ASSERT_FALSE(appendHistory(env_, line));
    const std::string want = c.shown ? "{\"events\":[" + line + "]}\n" : "{\"events\":[]}\n";
    EXPECT_EQ(historyReply(env_), want) << c.name;
  }
}

TEST_F(historyTest, BootTime) {
  put("proc/stat", "cpu  1 2 3\nintr 5\nbtime 1797292770\nprocesses 9\n");
  EXPECT_EQ(bootTime(env_), std::optional<int64_t>(1797292770));
  put("proc/stat", "cpu  1 2 3\nbtime x\n");
  EXPECT_EQ(bootTime(env_), std::nullopt);
}

TEST_F(historyTest, BootByAlarm) {
  const int64_t wake = kT + 7 * 3600;
  struct tc {
    std::string name;
    std::vector<std::string> events;
    int64_t boot;
    bool want;
  } cases[] = {
      {"no history", {}, wake + 30, false},
      {"at the wake", {armEvent(at(kT - 3600), at(kT), at(wake), armSource::page)}, wake + 30, true},
      {"a minute early", {armEvent(at(kT - 3600), at(kT), at(wake), armSource::page)}, wake - 60, true},
      {"two minutes early", {armEvent(at(kT - 3600), at(kT), at(wake), armSource::page)}, wake - 120, false},
      {"ten minutes late", {armEvent(at(kT - 3600), at(kT), at(wake), armSource::page)}, wake + 600, true},
      {"eleven minutes late", {armEvent(at(kT - 3600), at(kT), at(wake), armSource::page)}, wake + 660, false},
      {"the last arming before the boot counts",
       {armEvent(at(kT - 7200), at(kT), at(wake + 3600), armSource::page),
        armEvent(at(kT - 3600), at(kT), at(wake), armSource::keeper),
        armEvent(at(wake + 100), at(kT + 86400), at(wake + 86400), armSource::start)},
       wake + 30, true},
      {"cancelled after arming", {armEvent(at(kT - 3600), at(kT), at(wake), armSource::page), cancelEvent(at(kT - 60))},
       wake + 30, false},
      // Stamps carry the zone's offset: each is read at its own instant.
      {"stamped west of UTC",
       inZone("America/New_York", [&] { return texts{armEvent(at(kT - 3600), at(kT), at(wake), armSource::page)}; }),
       wake + 30, true},
      {"stamped east of UTC",
       inZone("Asia/Shanghai", [&] { return texts{armEvent(at(kT - 3600), at(kT), at(wake), armSource::page)}; }),
       wake + 30, true},
      {"armed west of UTC just before the boot",
       inZone("America/New_York", [&] { return texts{armEvent(at(wake - 60), at(kT), at(wake), armSource::page)}; }),
       wake + 30, true},
      {"armed east of UTC just after the boot",
       inZone("Asia/Shanghai", [&] { return texts{armEvent(at(wake + 60), at(kT), at(wake), armSource::page)}; }),
       wake + 30, false},
  };
  for (const tc& c : cases) {
    fs::remove(env_.historyFile());
    for (const std::string& e : c.events) ASSERT_FALSE(appendHistory(env_, e));
    EXPECT_EQ(bootByAlarm(env_, c.boot), c.want) << c.name << "\n" << file();
  }
}

TEST_F(historyTest, RecordStart) {
  const int64_t wake = kT;
  ASSERT_FALSE(appendHistory(env_, armEvent(at(kT - 8 * 3600), at(kT - 7 * 3600), at(wake), armSource::page)));
  put("proc/stat", "btime " + std::to_string(wake + 20) + "\n");
  now_ = wake + 45;
  recordStart(env_);
  const std::vector<std::string> events = readHistory(env_, 0);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], startEvent(at(wake + 45), wake + 20, true));
}

TEST_F(historyTest, ShuttingDown) {
  struct tc {
    std::string name;
    std::string scheduled;  // empty: no file
    bool want;
  } cases[] = {
      {"nothing scheduled", "", false},
      {"due now", "USEC=" + std::to_string(kT * 1000000) + "\nWARN_WALL=1\nMODE=poweroff\n", true},
      {"due within a minute", "MODE=poweroff\nUSEC=" + std::to_string((kT + 50) * 1000000) + "\n", true},
      {"due later", "USEC=" + std::to_string((kT + 600) * 1000000) + "\nMODE=poweroff\n", false},
      {"unreadable time", "USEC=soon\n", false},
  };
  for (const tc& c : cases) {
    fs::remove_all(env_.ProcDir + "/1");
    if (!c.scheduled.empty()) put("proc/1/root/run/systemd/shutdown/scheduled", c.scheduled);
    EXPECT_EQ(hostShuttingDown(env_), c.want) << c.name;
  }
}

}  // namespace
}  // namespace noctwake
