// The status report with its cache: every change on disk shows in the very
// next report.
#include "service/status_cache.h"

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "service/api.h"

namespace noctwake {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string scheduleJSON(const char* wake) {
  return std::string(R"({"rtc":"rtc0","wakeTime":")") + wake + R"(","offTime":"23:00","enabled":true})";
}

// Lowers the soft limit on open files for as long as it lives, so that every
// open fails as it does when the descriptors have run out (EMFILE).
class descriptorLimit {
 public:
  descriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~descriptorLimit() { restore(); }
  void exhaust() {
    rlimit none = saved_;
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  }
  void restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Threads that make the cached reports in turn, as the service's I/O threads
// take connections in turn: each must see every change, whichever thread
// read what came before.
class reportThreads {
 public:
  explicit reportThreads(int n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this, i] { loop(i); });
  }
  ~reportThreads() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Runs f on the next thread and waits for it.
  void run(const std::function<void()>& f) {
    std::unique_lock lock(mu_);
    task_ = &f;
    turn_ = next_;
    next_ = (next_ + 1) % static_cast<int>(threads_.size());
    cv_.notify_all();
    cv_.wait(lock, [&] { return task_ == nullptr; });
  }

 private:
  void loop(int i) {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || (task_ != nullptr && turn_ == i); });
      if (stop_) return;
      (*task_)();
      task_ = nullptr;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  const std::function<void()>* task_ = nullptr;
  int turn_ = 0;
  int next_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// The parameter: how many threads make the cached reports.
class statusCacheTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    env_.DevDir = root_ / "dev";
    env_.RTCClassDir = root_ / "sys/class/rtc";
    env_.VarDir = root_ / "qorvix/var";
    env_.AdjtimeFile = root_ / "etc/adjtime";
    env_.ScheduledShutdownFile = root_ / "run/systemd/shutdown/scheduled";
    env_.Now = [] { return instant{int64_t{1796896800} * kSecond, true}; };  // 2026-12-10T10:00:00Z
    writeFile(root_ / "dev/rtc0", "");
    writeFile(env_.RTCClassDir + "/rtc0/wakealarm", "86400\n");
    fs::create_directories(root_ / "etc");
  }

  std::string report(statusCache* cache) {
    std::string text;
    auto once = [&] {
      request req;
      req.Method = "GET";
      reply r;
      cycle c(env_);
      status(r, req, c, cache);
      text = std::to_string(r.Status) + " " + std::string(r.body());
    };
    if (cache == nullptr) {
      once();
    } else {
      threads_.run(once);
    }
    return text;
  }

  scopedZone zone_{"UTC"};
  tempDir tmp_{"noctwake-status"};
  fs::path root_;
  hostEnv env_;
  reportThreads threads_{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(IOThreads, statusCacheTest, ::testing::Values(1, 3),
                         [](const ::testing::TestParamInfo<int>& p) { return std::to_string(p.param); });

// A table of changes, each made between two reports of the same cache: the
// second must equal a report made afresh, without any cache.
TEST_P(statusCacheTest, EveryChangeShowsInTheNextReport) {
  const std::string file = env_.scheduleFile();
  descriptorLimit descriptors;
  struct row {
    const char* what;
    std::function<void()> change;
    const char* shows;  // a part of the report after the change
  } rows[] = {
      {"the first schedule (the folder made too)", [&] { writeFile(file, scheduleJSON("07:00")); },
       R"("wakeTime":"07:00")"},
      {"an edit by hand", [&] { writeFile(file, scheduleJSON("07:01")); }, R"("wakeTime":"07:01")"},
      {"a rename over the file",
       [&] {
         writeFile(file + ".tmp", scheduleJSON("07:02"));
         fs::rename(file + ".tmp", file);
       },
       R"("wakeTime":"07:02")"},
      {"the wake alarm (never kept)", [&] { writeFile(env_.RTCClassDir + "/rtc0/wakealarm", "172800\n"); },
       R"("alarmAt":"1970-01-03T00:00:00Z")"},
      {"the RTC on local time", [&] { writeFile(env_.AdjtimeFile, "0.0 0 0.0\n0\nLOCAL\n"); },
       R"("alarmAt":"1970-01-03T00:00:00Z")"},
      // The alarm's descriptor is kept: a file or folder put in its place
      // must be opened anew.
      {"the wake alarm replaced by a rename",
       [&] {
         writeFile(env_.RTCClassDir + "/rtc0/wakealarm.new", "259200\n");
         fs::rename(env_.RTCClassDir + "/rtc0/wakealarm.new", env_.RTCClassDir + "/rtc0/wakealarm");
       },
       R"("alarmAt":"1970-01-04T00:00:00Z")"},
      {"the wake alarm removed", [&] { fs::remove(env_.RTCClassDir + "/rtc0/wakealarm"); },
       R"("message":"无法读取 RTC 闹钟状态：open )"},
      {"the wake alarm back", [&] { writeFile(env_.RTCClassDir + "/rtc0/wakealarm", "345600\n"); },
       R"("alarmAt":"1970-01-05T00:00:00Z")"},
      {"the RTC's folder replaced",
       [&] {
         fs::rename(env_.RTCClassDir + "/rtc0", root_ / "old-rtc0");
         writeFile(env_.RTCClassDir + "/rtc0/wakealarm", "432000\n");
       },
       R"("alarmAt":"1970-01-06T00:00:00Z")"},
      {"the RTC's entry a link, pointed at another folder",
       [&] {
         writeFile(root_ / "devices/a/wakealarm", "518400\n");
         writeFile(root_ / "devices/b/wakealarm", "604800\n");
         fs::remove_all(env_.RTCClassDir + "/rtc0");
         fs::create_directory_symlink(root_ / "devices/a", env_.RTCClassDir + "/rtc0");
       },
       R"("alarmAt":"1970-01-07T00:00:00Z")"},
      {"the link pointed elsewhere",
       [&] {
         fs::create_directory_symlink(root_ / "devices/b", env_.RTCClassDir + "/rtc0.new");
         fs::rename(env_.RTCClassDir + "/rtc0.new", env_.RTCClassDir + "/rtc0");
       },
       R"("alarmAt":"1970-01-08T00:00:00Z")"},
      {"the alarm behind the link rewritten", [&] { writeFile(root_ / "devices/b/wakealarm", "172800\n"); },
       R"("alarmAt":"1970-01-03T00:00:00Z")"},
      {"a new /dev/rtc1", [&] { writeFile(root_ / "dev/rtc1", ""); }, R"({"name":"rtc1","wakeAlarm":""})"},
      {"a removed /dev/rtc0", [&] { fs::remove(root_ / "dev/rtc0"); }, R"("rtcs":[{"name":"rtc1")"},
      // A listing that fails for a passing reason is not kept: once it can
      // be read again, the folder shows as it is, unchanged since.
      {"a new /dev/rtc2, listed with no descriptor left",
       [&] {
         writeFile(root_ / "dev/rtc2", "");
         descriptors.exhaust();
       },
       R"(500 {"error":"无法读取 RTC：open )"},
      {"descriptors free again", [&] { descriptors.restore(); }, R"({"name":"rtc2","wakeAlarm":""})"},
      {"a removed file", [&] { fs::remove(file); }, R"("schedule":{"rtc":"","wakeTime":"")"},
      {"a file that is not readable JSON", [&] { writeFile(file, "{"); }, R"("schedule":{"rtc":"","wakeTime":"")"},
      {"a link in the file's place",
       [&] {
         writeFile(root_ / "elsewhere", scheduleJSON("07:09"));
         fs::remove(file);
         fs::create_symlink(root_ / "elsewhere", file);
       },
       R"("scheduleError":"无法读取已保存的计划：open )"},
      {"the link replaced by a file",
       [&] {
         fs::remove(file);
         writeFile(file, scheduleJSON("07:08"));
       },
       R"("wakeTime":"07:08")"},
      {"the schedule again", [&] { writeFile(file, scheduleJSON("07:03")); }, R"("wakeTime":"07:03")"},
      {"a FIFO in the history's place",
       [&] { ASSERT_EQ(::mkfifo(env_.historyFile().c_str(), 0600), 0); },
       R"(200 {"historyError":"无法写入开关机记录：)"},
      {"the history a file again",
       [&] {
         fs::remove(env_.historyFile());
         writeFile(env_.historyFile(), "");
       },
       R"(200 {"live":)"},
      {"the schedule folder replaced",
       [&] {
         fs::rename(env_.VarDir, root_ / "old-var");
         writeFile(file, scheduleJSON("07:04"));
       },
       R"("wakeTime":"07:04")"},
      {"a power-off scheduled (its folder made too)",
       [&] { writeFile(env_.ScheduledShutdownFile, "USEC=1796943600000000\nMODE=poweroff\n"); },
       R"("offAt":"2026-12-10T23:00:00Z")"},
      {"the power-off moved, by a rename over the file",
       [&] {
         writeFile(env_.ScheduledShutdownFile + ".tmp", "USEC=1796947200000000\nMODE=poweroff\n");
         fs::rename(env_.ScheduledShutdownFile + ".tmp", env_.ScheduledShutdownFile);
       },
       R"("offAt":"2026-12-11T00:00:00Z")"},
      {"the power-off cancelled", [&] { fs::remove(env_.ScheduledShutdownFile); }, R"("live":{"alarmSet":true,"alarmAt":"1970-01-03T00:00:00Z"})"},
      {"/dev unreadable", [&] { fs::rename(env_.DevDir, root_ / "old-dev"); }, "500 "},
      {"/dev back", [&] { fs::rename(root_ / "old-dev", env_.DevDir); }, R"("rtcs":[{"name":"rtc1")"},
      {"the schedule on another RTC",
       [&] {
         writeFile(env_.RTCClassDir + "/rtc1/wakealarm", "691200\n");
         std::string other = scheduleJSON("07:05");
         other.replace(other.find("rtc0"), 4, "rtc1");
         writeFile(file, other);
       },
       R"("alarmAt":"1970-01-09T00:00:00Z")"},
      {"and back", [&] { writeFile(file, scheduleJSON("07:06")); }, R"("alarmAt":"1970-01-03T00:00:00Z")"},
  };
  statusCache cache(env_);
  report(&cache);
  for (const row& r : rows) {
    EXPECT_EQ(report(&cache), report(nullptr)) << "before: " << r.what;
    r.change();
    const std::string after = report(&cache);
    EXPECT_NE(after.find(r.shows), std::string::npos) << r.what << ": " << after;
    // Only a file that is there and does not read is worth a word.
    EXPECT_EQ(after.find("scheduleError") != std::string::npos,
              std::string_view(r.shows).find("scheduleError") != std::string_view::npos)
        << r.what << ": " << after;
    EXPECT_EQ(after, report(nullptr)) << r.what;
  }
  // The RTC keeps local time: 1970-01-03T00:00 local in UTC is the same text.
  writeFile(env_.AdjtimeFile, "0.0 0 0.0\n0\nUTC\n");
  EXPECT_EQ(report(&cache), report(nullptr));
}

// The kept descriptor is read again at every report, so a value the kernel
// changes without any notice shows at once. The RTC's attribute stands in
// here as another kernel file that does so: the last process ID handed out,
// which the next fork changes.
TEST_P(statusCacheTest, AValueChangedWithoutNoticeShowsInTheNextReport) {
  const char* kernelFile = "/proc/sys/kernel/ns_last_pid";
  if (::access(kernelFile, R_OK) != 0) GTEST_SKIP() << kernelFile << " is not readable here";
  fs::remove(env_.RTCClassDir + "/rtc0/wakealarm");
  fs::create_symlink(kernelFile, env_.RTCClassDir + "/rtc0/wakealarm");
  writeFile(env_.scheduleFile(), scheduleJSON("07:00"));
  auto alarmAt = [](const std::string& report) {
    const std::size_t at = report.find(R"("alarmAt":")");
    return at == std::string::npos ? std::string() : report.substr(at, 35);
  };
  statusCache cache(env_);
  report(&cache);  // opens the file and keeps it
  const std::string before = alarmAt(report(&cache));
  ASSERT_FALSE(before.empty()) << report(&cache);
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  EXPECT_NE(alarmAt(report(&cache)), before);
}

// The adjtime file is kept too, so its change from UTC to LOCAL must show:
// in a zone east of UTC the alarm moves.
TEST_P(statusCacheTest, TheRTCsScaleShowsInTheNextReport) {
  scopedZone zone("Asia/Shanghai");
  writeFile(env_.scheduleFile(), scheduleJSON("07:00"));
  statusCache cache(env_);
  EXPECT_NE(report(&cache).find(R"("alarmAt":"1970-01-02T08:00:00+08:00")"), std::string::npos);
  writeFile(env_.AdjtimeFile, "0.0 0 0.0\n0\nLOCAL\n");
  EXPECT_NE(report(&cache).find(R"("alarmAt":"1970-01-02T00:00:00+08:00")"), std::string::npos);
  fs::remove(env_.AdjtimeFile);
  EXPECT_NE(report(&cache).find(R"("alarmAt":"1970-01-02T08:00:00+08:00")"), std::string::npos);
}

}  // namespace
}  // namespace noctwake
