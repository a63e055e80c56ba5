// The cycle's promises, checked against a fake host: the real arming,
// keeper, postponer and request handlers run in process over fake tools that
// keep their own record of what is pending on the host, with a clock the test
// moves. Fixed sequences are the regression cases; random ones, seeded and
// shrunk on failure, are the model.
//
// NOCTWAKE_MODEL_SEED and NOCTWAKE_MODEL_STEPS pick the random run (the soak
// run sets a long one).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/test_support.h"
#include "history/history.h"
#include "keeper/arm.h"
#include "keeper/cycle.h"
#include "keeper/keeper.h"
#include "keeper/postpone.h"
#include "service/api.h"

namespace noctwake {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// 2026-06-01T12:00:00Z.
constexpr int64_t kStart = 1'780'315'200 * kSecond;

std::string hhmm(int64_t t) {
  const int64_t secs = ((t / kSecond) % 86400 + 86400) % 86400;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60));
  return buf;
}

int64_t parseStamp(const std::string& text) {
  std::tm t{};
  std::istringstream in(text);
  in >> std::get_time(&t, "%Y-%m-%dT%H:%M:%S");
  return static_cast<int64_t>(timegm(&t)) * kSecond;
}

// What the fake tools did: the pending power-off and the alarm, by their own
// log, and every check that failed.
struct hostRecord {
  int64_t Pending = 0;  // when the host powers off; 0: nothing pending
  int64_t Alarm = 0;    // the RTC alarm; 0: none
};

// The service over a fake host, steps for the tests to take, and the checks.
class fakeHost {
 public:
  fakeHost() {
    for (const char* d : {"bin", "dev", "var", "proc", "sys/class/rtc/rtc0"}) fs::create_directories(root_ / d);
    std::ofstream(root_ / "dev/rtc0").put('\n');
    writeText((root_ / "sys/class/rtc/rtc0/wakealarm").string(), "\n");
    env_.SearchPath = (root_ / "bin").string();
    env_.DevDir = (root_ / "dev").string();
    env_.RTCClassDir = (root_ / "sys/class/rtc").string();
    env_.VarDir = (root_ / "var").string();
    env_.ProcDir = (root_ / "proc").string();
    env_.UptimeFile = (root_ / "uptime").string();
    env_.ScheduledShutdownFile = (root_ / "scheduled").string();
    env_.AdjtimeFile = (root_ / "adjtime").string();
    env_.Now = [this] {
      sync();
      return instant{wall_, true};
    };
    env_.Steady = [this] { return steady_; };
    const std::string d = root_.string();
    // Fails when its arguments hold a line of fail; a one-day RTC refuses an
    // alarm after the time in limit; rtcwake keeps the sysfs alarm file.
    const std::string body =
        "d='" + d + "'\nname=${0##*/}\nargs=\"$*\"\n"
        "if [ -s \"$d/fail\" ]; then while IFS= read -r p; do case \" $args \" in *\" $p \"*)\n"
        "  echo \"$name FAIL $args\" >> \"$d/calls\"; echo \"$name: Device or resource busy\"; exit 1;; esac; "
        "done < \"$d/fail\"; fi\n"
        "if [ \"$name\" = rtcwake ]; then for t; do :; done\n"
        "  case \"$args\" in *'-m no'*)\n"
        "    lim=; [ -s \"$d/limit\" ] && read -r lim < \"$d/limit\"\n"
        "    if [ -n \"$lim\" ] && [ \"$t\" -gt \"$lim\" ]; then\n"
        "      echo \"$name FAIL $args\" >> \"$d/calls\"; echo 'rtcwake: set rtc wake alarm failed: Invalid argument'; "
        "exit 1; fi\n"
        "    echo \"$t\" > \"$d/sys/class/rtc/rtc0/wakealarm\";;\n"
        "  *'-m disable'*) echo > \"$d/sys/class/rtc/rtc0/wakealarm\";;\n"
        "  esac\nfi\n"
        "echo \"$name $args\" >> \"$d/calls\"\n";
    writeScript((root_ / "bin/nsenter").string(), body);
    writeScript((root_ / "bin/rtcwake").string(), body);
    start(false);
  }

  // ---------------------------------------------------------------- steps

  // A new process over the same host: the stored schedule is armed again.
  void start(bool byAlarm) {
    postponer_.reset();
    keeper_.reset();
    cycle_ = std::make_unique<cycle>(env_);
    later_.clear();
    if (byAlarm) {
      writeText(env_.UptimeFile, "60.00 1.00\n");
    } else {
      fs::remove(env_.UptimeFile);
    }
    keeper_ = std::make_unique<keeper>(*cycle_, [this](int64_t pause, std::function<void()> fn) {
      later_.emplace_back(steady_ + pause, std::move(fn));
    });
    postponer_ = std::make_unique<postponer>(*cycle_);
    cancelled_ = false;
    restoreSchedule(*cycle_, [this](int64_t pause, std::function<void()> fn) {
      later_.emplace_back(steady_ + pause, std::move(fn));
    });
    runQueue();
    check("start");
  }

  // POST /api/schedule; the reply's status and body.
  std::pair<unsigned, std::string> schedule(const std::string& body) {
    reply r = call(noctwake::schedule, body);
    // A schedule that reached the host is the owner's word after a cancel, armed or not.
    if (r.Status != 400) cancelled_ = false;
    if (r.Status == 200) {
      const json j = json::parse(r.body());
      const int64_t offAt = parseStamp(j["offAt"]), wakeAt = parseStamp(j["wakeAt"]);
      // The reply is what the steps armed.
      expect(host_.Pending >= offAt && host_.Pending < offAt + kMinute + slow_,
             "reply offAt " + std::string(j["offAt"]) + " but the host powers off at " + stamp(host_.Pending));
      const cycleState st = cycle_->get();
      if (st.Reach == armedCycle::reach::exact) {
        expect(host_.Alarm == wakeAt, "reply wakeAt " + std::string(j["wakeAt"]) + " but the alarm is " + stamp(host_.Alarm));
      }
      const std::vector<std::string> events = readHistory(env_, 0);
      expect(!events.empty() && json::parse(events.back())["event"] == "arm" &&
                 json::parse(events.back())["offAt"] == j["offAt"],
             "the history's last event is not this arming");
    } else {
      expectFailureRecorded(r);
    }
    check("schedule");
    return {r.Status, std::string(r.body())};
  }

  // POST /api/cancel.
  std::pair<unsigned, std::string> cancel() {
    reply r = call(noctwake::cancel, "");
    if (r.Status == 204) {
      cancelled_ = true;
      const std::vector<std::string> events = readHistory(env_, 0);
      expect(!events.empty() && json::parse(events.back())["event"] == "cancel", "no cancel event in the history");
    } else {
      expectFailureRecorded(r);
    }
    check("cancel");
    return {r.Status, std::string(r.body())};
  }

  // Time passes, the keeper and postponer looking every 10 s; the host
  // powers off when its pending power-off comes, and wakes by its alarm.
  void advance(int64_t d) {
    for (int64_t left = d; left > 0;) {
      const int64_t step = std::min<int64_t>(left, kKeeperTick);
      left -= step;
      setWall(wall_ + step);
      steady_ += step;
      sync();
      if (host_.Pending != 0 && wall_ >= host_.Pending) {
        powerOff();
        return;
      }
      runQueue();
      keeper_->tick();
      postponer_->tick();
      check("tick", false);
      if (failed_) return;
    }
  }

  // The wall clock set by d; the steady clock does not move.
  void stepClock(int64_t d) {
    setWall(wall_ + d);
    check("clock step");
  }

  void busy(bool on) {
    if (on) {
      writeText((root_ / "proc/4242/comm").string(), "rsync\n");
    } else {
      fs::remove_all(root_ / "proc/4242");
    }
    busy_ = on;
  }

  // Runs whose arguments hold pattern fail ("-c", "-h", "-m no", "-m disable").
  void fail(const std::vector<std::string>& patterns) {
    std::string text;
    for (const auto& p : patterns) text += p + "\n";
    writeText((root_ / "fail").string(), text);
  }
  // Every tool run takes this long (on the test clock).
  void slow(int64_t d) { slow_ = d; }
  // An RTC that takes alarms up to a day minus a second ahead only.
  void oneDayRTC(bool on) {
    oneDay_ = on;
    setWall(wall_);
  }

  // ---------------------------------------------------------------- reading

  void checkNow() { check("time passing"); }

  hostRecord host() {
    sync();
    return host_;
  }
  cycleState state() const { return cycle_->get(); }
  json status() {
    request req;
    req.Method = "GET";
    reply r;
    noctwake::status(r, req, *cycle_);
    return json::parse(r.body());
  }
  // The runs since the last call: "nsenter -h +17", "rtcwake -m no -t <secs>", "... FAIL ..."
  std::vector<std::string> takeRuns() { return std::exchange(runs_, {}); }
  int64_t now() const { return wall_; }
  const hostEnv& env() const { return env_; }
  bool failed() const { return failed_; }
  const std::string& why() const { return why_; }
  cycle& owner() { return *cycle_; }

  // A submission body for the given times.
  static std::string rule(int64_t off, int64_t wake, bool whenBusy) {
    return R"({"rtc":"rtc0","offTime":")" + hhmm(off) + R"(","wakeTime":")" + hhmm(wake) +
           R"(","confirm":"确认定时开关机")" + (whenBusy ? R"(,"whenBusy":{"processes":["rsync"]})" : "") + "}";
  }
  // The same as stored.
  void store(int64_t off, int64_t wake, bool whenBusy) {
    writeText(env_.scheduleFile(), R"({"rtc":"rtc0","wakeTime":")" + hhmm(wake) + R"(","offTime":")" + hhmm(off) +
                                       R"(","enabled":true)" +
                                       (whenBusy ? R"(,"whenBusy":{"sessions":false,"ports":[],"processes":["rsync"]})"
                                                 : "") +
                                       "}");
  }

 private:
  static std::string stamp(int64_t t) { return t == 0 ? "none" : formatTimestamp(instant{t, false}); }

  void expect(bool ok, const std::string& what) {
    if (ok || failed_) return;
    failed_ = true;
    why_ = what;
  }

  void setWall(int64_t w) {
    // The limit moves by whole seconds; written only when it does.
    const bool moved = w / kSecond != wall_ / kSecond || limitWritten_ != oneDay_;
    wall_ = w;
    if (!moved) return;
    limitWritten_ = oneDay_;
    if (oneDay_) {
      writeText((root_ / "limit").string(), std::to_string(w / kSecond + 86399));
    } else {
      fs::remove(root_ / "limit");
    }
  }

  reply call(void (*handler)(reply&, const request&, cycle&), std::string_view body) {
    request req;
    req.Method = "POST";
    reply r;
    handler(r, req, *cycle_);
    if (r.ReadBody) {
      req.Body = body;
      auto next = std::move(r.ReadBody);
      r.ReadBody = nullptr;
      next(r, req);
    }
    if (r.HostStep) {
      auto step = std::move(r.HostStep);
      r.HostStep = nullptr;
      step(r);
    }
    return r;
  }

  // A refused request is in the history with its message.
  void expectFailureRecorded(const reply& r) {
    if (r.Status != 500) return;
    const std::string message = json::parse(r.body())["error"];
    const std::vector<std::string> events = readHistory(env_, 0);
    expect(!events.empty() && json::parse(events.back())["message"] == message,
           "the history does not hold the failure " + message);
  }

  // The new lines of the tools' log, each taken at the clock's time, the
  // clock then moving on by the run's length.
  void sync() {
    std::error_code ec;
    if (fs::file_size(root_ / "calls", ec) <= read_ || ec) return;
    std::ifstream in(root_ / "calls");
    in.seekg(static_cast<std::streamoff>(read_));
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written
      read_ += line.size() + 1;
      apply(line);
      wall_ += slow_;
    }
  }

  void apply(const std::string& line) {
    const bool failed = line.find(" FAIL ") != std::string::npos;
    const bool cancelRun = line.size() >= 2 && line.compare(line.size() - 2, 2, "-c") == 0;
    const size_t h = line.find("/sbin/shutdown -h +");
    std::string run = failed ? "FAIL " : "";
    if (line.rfind("nsenter", 0) == 0) {
      if (cancelRun) {
        run += "nsenter -c";
        if (!failed) {
          pendingBeforeCancel_ = host_.Pending;
          host_.Pending = 0;
        }
      } else if (h != std::string::npos) {
        const int64_t minutes = std::stoll(line.substr(h + 19));
        run += "nsenter -h +" + std::to_string(minutes);
        // A move for use (a cancel then a power-off, no alarm between) is
        // only ever tried for a power-off that was pending.
        expect(lastRun_ != "nsenter -c" || pendingBeforeCancel_ != 0, "a power-off was moved when none was pending");
        if (!failed) host_.Pending = wall_ + minutes * kMinute;
      }
    } else if (line.rfind("rtcwake", 0) == 0) {
      const size_t t = line.find("-m no -t ");
      if (t != std::string::npos) {
        const int64_t at = std::stoll(line.substr(t + 9)) * kSecond;
        run += "rtcwake -m no -t " + std::to_string(at / kSecond);
        if (!failed) host_.Alarm = at;
      } else {
        run += "rtcwake -m disable";
        if (!failed) host_.Alarm = 0;
      }
    }
    lastRun_ = run;
    runs_.push_back(run);
  }

  // The restore's retries that are due.
  void runQueue() {
    for (bool ran = true; ran;) {
      ran = false;
      for (size_t i = 0; i < later_.size(); ++i) {
        if (later_[i].first > steady_) continue;
        auto fn = std::move(later_[i].second);
        later_.erase(later_.begin() + static_cast<std::ptrdiff_t>(i));
        fn();
        ran = true;
        break;
      }
    }
  }

  void powerOff() {
    const int64_t off = host_.Pending;
    expect(host_.Alarm > off, "the host powered off at " + stamp(off) + " with the alarm " + stamp(host_.Alarm));
    if (failed_) return;
    // Off until the alarm; the RTC's alarm is spent.
    steady_ += host_.Alarm - wall_;
    setWall(host_.Alarm + 30 * kSecond);
    host_ = {};
    writeText((root_ / "sys/class/rtc/rtc0/wakealarm").string(), "\n");
    start(true);
  }

  // The promises, after every step; the status's too when full.
  void check(const char* after, bool full = true) {
    sync();
    const cycleState st = cycle_->get();
    const std::string where = std::string(" (after ") + after + " at " + stamp(wall_) + ")";
    // No power-off without its wake: the alarm after it, or a deferred one
    // whose deadline is ahead.
    if (host_.Pending != 0) {
      // A deferred alarm's deadline: the cycle's, or, for a power-off that
      // an earlier process left and this one could not cancel yet, the
      // host's (the power-off comes up to a minute after the off instant).
      const bool deferred =
          st.OffAt != 0 ? st.Reach == armedCycle::reach::deferred && wall_ < st.OffAt - kDeferredDeadline &&
                              host_.Pending < st.OffAt + kMinute + slow_
                        : wall_ < host_.Pending - kMinute - slow_ - kDeferredDeadline;
      expect(host_.Alarm > host_.Pending || deferred,
             "a power-off at " + stamp(host_.Pending) + " is pending with the alarm " + stamp(host_.Alarm) + where);
    }
    // A cancel answered 204 stays done until the next schedule or start.
    if (cancelled_) {
      expect(host_.Pending == 0 && host_.Alarm == 0,
             "after a cancel the host has the power-off " + stamp(host_.Pending) + " and the alarm " +
                 stamp(host_.Alarm) + where);
    }
    if (!full) return;
    // The status says what is on the host.
    const json report = status();
    const json& live = report["live"];
    if (report["schedule"]["enabled"] == true) {
      expect(live["alarmSet"] == (host_.Alarm != 0) &&
                 (host_.Alarm == 0 || live["alarmAt"] == formatTimestamp(instant{host_.Alarm, true})),
             "the status has the alarm " + live.dump() + " but the RTC holds " + stamp(host_.Alarm) + where);
    }
    if (live.contains("postponed")) {
      const int64_t until = parseStamp(live["postponed"]["until"]);
      expect(host_.Pending >= until && host_.Pending < until + kMinute + slow_,
             "the status has the power-off postponed to " + std::string(live["postponed"]["until"]) +
                 " but the host powers off at " + stamp(host_.Pending) + where);
    }
    if (live.contains("failedStep")) {
      expect(st.Failed.has_value(), "the status names a failed step the cycle does not hold" + where);
    }
  }

  tempDir tmp_{"noctwake-model"};
  fs::path root_{tmp_.path()};
  scopedZone zone_{"UTC"};
  hostEnv env_;
  int64_t wall_ = kStart;
  int64_t steady_ = 1000 * kSecond;
  int64_t slow_ = 0;
  bool oneDay_ = false;
  bool limitWritten_ = false;
  bool busy_ = false;
  bool cancelled_ = false;
  std::unique_ptr<cycle> cycle_;
  std::unique_ptr<keeper> keeper_;
  std::unique_ptr<postponer> postponer_;
  std::vector<std::pair<int64_t, std::function<void()>>> later_;
  hostRecord host_;
  std::string lastRun_;
  int64_t pendingBeforeCancel_ = 0;
  size_t read_ = 0;
  std::vector<std::string> runs_;
  bool failed_ = false;
  std::string why_;
};

bool anyHolds(const std::vector<std::string>& runs, const std::string& part) {
  for (const auto& r : runs) {
    if (r.find(part) != std::string::npos) return true;
  }
  return false;
}

// ------------------------------------------------------------ regression cases

// An arming that failed is not armed: with the alarm failing every time, the
// restore and a resubmission fail, nothing is pending, and a busy host's
// power-off is not "moved" into being, so the host is never left off without
// its wake. The same when the alarm was set but the power-off was not.
TEST(cycleModel, AFailedArmingIsNotTrustedAsArmed) {
  const struct {
    const char* name;
    std::vector<std::string> fail;
    std::string reply;
  } cases[] = {
      {"the alarm fails", {"-m no"}, "rtcwake 失败：exit status 1: rtcwake: Device or resource busy"},
      {"the power-off fails", {"-h"}, "RTC 闹钟已设置，但关机计划失败：exit status 1: nsenter: Device or resource busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeHost h;
    const int64_t off = h.now() + 2 * kHour, wake = off + 8 * kHour;
    h.store(off, wake, true);
    h.fail(c.fail);
    h.busy(true);
    h.start(false);
    h.advance(10 * kMinute);  // every retry of the restore
    auto [status, body] = h.schedule(fakeHost::rule(off, wake, true));
    EXPECT_EQ(status, 500u);
    EXPECT_NE(body.find(c.reply), std::string::npos) << body;
    // In use before the off: nothing is pending, so nothing is moved (the
    // fake host's record says when a power-off was moved that was not there).
    h.advance(off - 100 * kSecond - h.now());
    h.advance(3 * kMinute);
    EXPECT_EQ(h.host().Pending, 0);
    EXPECT_FALSE(h.status()["live"].contains("postponed"));
    EXPECT_FALSE(h.failed()) << h.why();
  }
}

// A cancel whose alarm clearing failed is still a cancel: neither the
// postponer (busy) nor the keeper (idle, after the off) arms again.
TEST(cycleModel, ACancelThatFailedHalfwayStaysCancelled) {
  for (bool busy : {true, false}) {
    SCOPED_TRACE(busy ? "busy" : "idle");
    fakeHost h;
    const int64_t off = h.now() + 2 * kHour, wake = off + 8 * kHour;
    ASSERT_EQ(h.schedule(fakeHost::rule(off, wake, true)).first, 200u);
    h.busy(busy);
    h.fail({"-m disable"});
    auto [status, body] = h.cancel();
    EXPECT_EQ(status, 500u);
    EXPECT_EQ(body, "{\"error\":\"已取消关机计划，但清除 RTC 闹钟失败：rtcwake 失败：exit status 1: rtcwake: Device or resource busy\"}\n");
    EXPECT_EQ(h.status()["live"]["failedStep"]["step"], "clearWakeAlarms");
    h.takeRuns();
    h.advance(off + 10 * kMinute - h.now());
    h.stepClock(-3 * kMinute);
    h.advance(kMinute);
    EXPECT_EQ(h.takeRuns(), std::vector<std::string>{});
    EXPECT_EQ(h.host().Pending, 0);
    EXPECT_FALSE(h.failed()) << h.why();
    // A schedule that fails does not end it: the keeper does not arm the
    // stored one behind it.
    h.fail({"-m no"});
    EXPECT_EQ(h.schedule(fakeHost::rule(off + kDay, wake + kDay, true)).first, 500u);
    h.takeRuns();
    h.advance(30 * kMinute);
    EXPECT_EQ(h.takeRuns(), std::vector<std::string>{});
    // The next schedule that arms does.
    h.fail({});
    EXPECT_EQ(h.schedule(fakeHost::rule(off + kDay, wake + kDay, true)).first, 200u);
    EXPECT_NE(h.host().Pending, 0);
  }
}

// A postponement holds across a clock step (the keeper re-arms), and across
// the same rule sent again, until the host is no longer in use.
TEST(cycleModel, APostponementHolds) {
  for (const char* what : {"clock set back", "clock set ahead", "resubmitted", "clock set back, then resubmitted"}) {
    SCOPED_TRACE(what);
    fakeHost h;
    const int64_t off = h.now() + 2 * kHour, wake = off + 8 * kHour;
    ASSERT_EQ(h.schedule(fakeHost::rule(off, wake, true)).first, 200u);
    h.busy(true);
    h.advance(off - 100 * kSecond - h.now());
    EXPECT_EQ(h.host().Pending, off + 15 * kMinute);
    ASSERT_EQ(h.status()["live"]["postponed"]["until"], formatTimestamp(instant{off + 15 * kMinute, true}));
    h.takeRuns();
    const std::string w = what;
    if (w != "resubmitted") {
      h.stepClock(w == "clock set ahead" ? 3 * kMinute : -3 * kMinute);
      h.advance(kKeeperTick);
    }
    if (w.find("resubmitted") != std::string::npos) {
      auto [status, body] = h.schedule(fakeHost::rule(off, wake, true));
      EXPECT_EQ(status, 200u);
      EXPECT_NE(body.find(formatTimestamp(instant{off + 15 * kMinute, true})), std::string::npos) << body;
    }
    // Re-armed towards the postponed instant, and still shown.
    EXPECT_TRUE(anyHolds(h.takeRuns(), "nsenter -h"));
    EXPECT_GE(h.host().Pending, off + 15 * kMinute);
    EXPECT_LT(h.host().Pending, off + 16 * kMinute);
    EXPECT_EQ(h.status()["live"]["postponed"]["until"], formatTimestamp(instant{off + 15 * kMinute, true}));
    // Checked again before the new instant: still busy, moved again.
    h.advance(off + 15 * kMinute - 30 * kSecond - h.now());
    EXPECT_GE(h.host().Pending, off + 30 * kMinute);
    EXPECT_FALSE(h.failed()) << h.why();
    // No longer in use: the power-off comes, and the host wakes by its alarm.
    h.busy(false);
    h.advance(40 * kMinute);
    EXPECT_FALSE(h.failed()) << h.why();
    EXPECT_GE(h.now(), wake);
  }
}

// The reply says what the steps armed: an off time 33 s ahead with an alarm
// run of 6 s is armed for today, and so says the reply.
TEST(cycleModel, TheReplyIsWhatWasArmed) {
  fakeHost h;
  h.advance(27 * kSecond);  // 12:00:27... then the off at 12:01
  const int64_t off = kStart + kMinute, wake = kStart + 19 * kHour + 30 * kMinute;
  h.slow(6 * kSecond);
  auto [status, body] = h.schedule(fakeHost::rule(off, wake, false));
  ASSERT_EQ(status, 200u);
  EXPECT_EQ(body, "{\"offAt\":\"" + formatTimestamp(instant{off, true}) + "\",\"wakeAt\":\"" +
                      formatTimestamp(instant{wake, true}) + "\"}\n");
  EXPECT_GE(h.host().Pending, off);
  EXPECT_LT(h.host().Pending, off + kMinute + 6 * kSecond);
  EXPECT_EQ(h.host().Alarm, wake);
  EXPECT_FALSE(h.failed()) << h.why();
}

// ------------------------------------------------------------ the model

// One step of a random sequence.
struct action {
  enum kind { schedule, resubmit, cancel, advance, clockStep, busy, fail, slow, oneDay, restart } Kind;
  int64_t A = 0, B = 0;  // schedule: off ahead and wake after it (seconds); advance/clockStep: seconds
  int C = 0;             // schedule: whenBusy; busy/slow/oneDay: on; fail: a bit set of the four patterns
};

std::string describe(const action& a) {
  switch (a.Kind) {
    case action::schedule:
      return "schedule off +" + std::to_string(a.A) + "s wake +" + std::to_string(a.B) + "s" +
             (a.C ? " whenBusy" : "");
    case action::resubmit: return "resubmit";
    case action::cancel: return "cancel";
    case action::advance: return "advance " + std::to_string(a.A) + "s";
    case action::clockStep: return "clock step " + std::to_string(a.A) + "s";
    case action::busy: return a.C ? "busy" : "idle";
    case action::fail: return "fail " + std::to_string(a.C);
    case action::slow: return a.C ? "slow tools" : "quick tools";
    case action::oneDay: return a.C ? "one-day RTC" : "RTC of any reach";
    case action::restart: return "restart";
  }
  return "";
}

action randomAction(std::mt19937_64& rng) {
  auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  action a{};
  const int64_t r = pick(0, 99);
  if (r < 14) {
    a.Kind = action::schedule;
    a.A = pick(0, 1) ? pick(20, 600) : pick(600, 4 * 3600);
    a.B = pick(0, 3) ? pick(1800, 12 * 3600) : pick(12 * 3600, 24 * 3600 - 60);
    a.C = static_cast<int>(pick(0, 1));
  } else if (r < 20) {
    a.Kind = action::resubmit;
  } else if (r < 26) {
    a.Kind = action::cancel;
  } else if (r < 56) {
    a.Kind = action::advance;
    a.A = pick(0, 3) ? pick(10, 600) : pick(600, 3 * 3600);
  } else if (r < 62) {
    a.Kind = action::clockStep;
    a.A = (pick(0, 1) ? 1 : -1) * pick(60, 3 * 3600);
  } else if (r < 72) {
    a.Kind = action::busy;
    a.C = static_cast<int>(pick(0, 1));
  } else if (r < 86) {
    a.Kind = action::fail;
    a.C = pick(0, 2) ? 0 : static_cast<int>(pick(1, 15));
  } else if (r < 90) {
    a.Kind = action::slow;
    a.C = static_cast<int>(pick(0, 1));
  } else if (r < 95) {
    a.Kind = action::oneDay;
    a.C = static_cast<int>(pick(0, 1));
  } else {
    a.Kind = action::restart;
  }
  return a;
}

// Runs the sequence on a fresh host; the index of the step that broke a
// promise and why, or -1.
std::pair<long, std::string> run(const std::vector<action>& seq) {
  fakeHost h;
  std::string lastRule;
  for (size_t i = 0; i < seq.size(); ++i) {
    const action& a = seq[i];
    switch (a.Kind) {
      case action::schedule:
        lastRule = fakeHost::rule(h.now() + a.A * kSecond, h.now() + (a.A + a.B) * kSecond, a.C != 0);
        h.schedule(lastRule);
        break;
      case action::resubmit:
        if (!lastRule.empty()) h.schedule(lastRule);
        break;
      case action::cancel: h.cancel(); break;
      case action::advance:
        h.advance(a.A * kSecond);
        h.checkNow();
        break;
      case action::clockStep: h.stepClock(a.A * kSecond); break;
      case action::busy: h.busy(a.C != 0); break;
      case action::fail: {
        static const char* patterns[] = {"-c", "-h", "-m no", "-m disable"};
        std::vector<std::string> on;
        for (int b = 0; b < 4; ++b) {
          if (a.C & (1 << b)) on.push_back(patterns[b]);
        }
        h.fail(on);
        break;
      }
      case action::slow: h.slow(a.C ? 6 * kSecond : 0); break;
      case action::oneDay: h.oneDayRTC(a.C != 0); break;
      case action::restart: h.start(false); break;
    }
    if (h.failed()) return {static_cast<long>(i), h.why()};
  }
  return {-1, ""};
}

// The shortest sequence found that still fails: chunks left out while it does.
std::vector<action> shrink(std::vector<action> seq) {
  for (size_t chunk = seq.size() / 2; chunk >= 1; chunk /= 2) {
    for (size_t at = 0; at + chunk <= seq.size();) {
      std::vector<action> shorter(seq.begin(), seq.begin() + static_cast<std::ptrdiff_t>(at));
      shorter.insert(shorter.end(), seq.begin() + static_cast<std::ptrdiff_t>(at + chunk), seq.end());
      if (run(shorter).first >= 0) {
        seq = std::move(shorter);
      } else {
        at += chunk;
      }
    }
    if (chunk == 1) break;
  }
  return seq;
}

// Every tool run costs several times as much under ThreadSanitizer, which
// has little to look at in this one-thread test: fewer steps there.
#if defined(__SANITIZE_THREAD__)
constexpr int64_t kDefaultSteps = 400;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int64_t kDefaultSteps = 400;
#else
constexpr int64_t kDefaultSteps = 2000;
#endif
#else
constexpr int64_t kDefaultSteps = 2000;
#endif

int64_t envNumber(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoll(v, nullptr, 10) : fallback;
}

TEST(cycleModel, RandomSequencesKeepThePromises) {
  // The service's own log lines would be thousands.
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(null, STDERR_FILENO);
  close(null);
  struct restore {
    int fd;
    ~restore() {
      std::fflush(stderr);
      dup2(fd, STDERR_FILENO);
      close(fd);
    }
  } putBack{saved};
  const uint64_t seed = static_cast<uint64_t>(envNumber("NOCTWAKE_MODEL_SEED", 20261219));
  const int64_t steps = envNumber("NOCTWAKE_MODEL_STEPS", kDefaultSteps);
  constexpr int64_t kSequence = 150;  // steps per sequence, each on a fresh host
  for (int64_t done = 0, n = 0; done < steps; done += kSequence, ++n) {
    std::mt19937_64 rng(seed + static_cast<uint64_t>(n));
    std::vector<action> seq;
    for (int64_t i = 0; i < kSequence; ++i) seq.push_back(randomAction(rng));
    auto [at, why] = run(seq);
    if (at < 0) continue;
    seq.resize(static_cast<size_t>(at) + 1);
    const std::vector<action> small = shrink(seq);
    std::string text;
    for (const action& a : small) text += "  " + describe(a) + "\n";
    FAIL() << "seed " << seed << " sequence " << n << ": " << run(small).second << "\nshrunk to " << small.size()
           << " steps:\n"
           << text;
  }
}

}  // namespace
}  // namespace noctwake
