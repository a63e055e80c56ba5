#include "service/status_cache.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string_view>

#include "base/clock.h"
#include "base/read_file.h"
#include "history/history.h"
#include "hostfile/host_files.h"
#include "proc/subprocess.h"
#include "schedule/schedule_file.h"

namespace noctwake {

namespace {

// The directory and the last element of a path ("/etc/adjtime": "/etc", "adjtime").
changeWatch::target fileTarget(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path, false, true};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1), false, true};
}

// A reading that failed for a reason that may pass (too many open files, no
// memory) is not kept: only a read, or a file that is not there.
bool lasting(int errnum) { return errnum == 0 || errnum == ENOENT; }

}  // namespace

int64_t pendingPowerOffSeconds(const hostEnv& env, int& errnum) {
  auto [data, err] = readFile(env.ScheduledShutdownFile, errnum);
  if (err) return -1;
  return parseScheduledShutdown(data).seconds();
}

bool rtcKeepsLocalTime(const hostEnv& env, int& errnum) {
  auto [data, err] = readFile(env.AdjtimeFile, errnum);
  if (err) return false;
  return parseAdjtime(data).keepsLocalTime();
}

struct statusCache::way {
  ~way() { dropAlarm(); }
  void dropAlarm() {
    if (AlarmFd >= 0) ::close(AlarmFd);
    AlarmFd = -1;
  }

  // Made at the way's first use: a thread that reports nothing costs no
  // inotify instance. Made again, at most once a second, while the kernel
  // would not give one (no descriptor left for it, the instance limit).
  void makeWatch(const hostEnv& env) {
    if (Watch && Watch->working()) return;
    const auto now = std::chrono::steady_clock::now();
    if (Watch && now - WatchMade < std::chrono::seconds(1)) return;
    WatchMade = now;
    Watch = std::make_unique<changeWatch>();
    Dev = Watch->add({env.DevDir, "rtc", true, false});
    Schedule = Watch->add(fileTarget(env.scheduleFile()));
    Adjtime = Watch->add(fileTarget(env.AdjtimeFile));
    // Through process 1's root: the host's init writes it, and inotify
    // reports that like any other change on that file system.
    PowerOff = Watch->add(fileTarget(env.ScheduledShutdownFile));
    History = Watch->add({env.VarDir, "history.jsonl", false, false});
    // Aimed at the schedule's RTC by the first wakealarm().
    AlarmFile = Watch->add({});
    AlarmFolder = Watch->add({});
    dropAlarm();
    AlarmPath.clear();
  }

  bool Busy = false;  // a lease holds it
  std::unique_ptr<changeWatch> Watch;
  std::chrono::steady_clock::time_point WatchMade;
  int Dev = -1;
  int Schedule = -1;
  int Adjtime = -1;
  int PowerOff = -1;
  int History = -1;
  // The wake alarm's file, and its folder's entry in the RTC class folder
  // (a link there may be pointed elsewhere).
  int AlarmFile = -1;
  int AlarmFolder = -1;
  std::string AlarmPath;
  int AlarmFd = -1;
  std::vector<rtc> RTCs;
  dailySchedule Stored;
  std::string StoredError;
  bool KeepsLocal = false;
  int64_t PowerOffAt = -1;
};

namespace {
std::atomic<std::uint64_t> lastCacheId{0};
}  // namespace

thread_local statusCache::lastWay statusCache::last_;

statusCache::statusCache(const hostEnv& env) : env_(env), id_(++lastCacheId) {}

statusCache::~statusCache() = default;

statusCache::way* statusCache::threadWay() {
  if (last_.Cache == id_) return last_.Way;
  const std::thread::id self = std::this_thread::get_id();
  way* found = nullptr;
  {
    std::lock_guard lock(mu_);
    for (auto& [thread, w] : ways_) {
      if (thread == self) found = w.get();
    }
    if (found == nullptr) found = ways_.emplace_back(self, std::make_unique<way>()).second.get();
  }
  last_ = {id_, found};
  return found;
}

statusCache::lease::lease(statusCache* cache, const hostEnv& env) : env_(env) {
  if (cache == nullptr) return;
  way_ = cache->threadWay();
  // A report made within another on the same thread reads afresh.
  if (way_->Busy) {
    way_ = nullptr;
    return;
  }
  way_->Busy = true;
  way_->makeWatch(env_);
  // Every change made before this request is seen now, not later.
  way_->Watch->drain();
}

statusCache::lease::~lease() {
  if (way_ != nullptr) way_->Busy = false;
}

error statusCache::lease::rtcs(const std::vector<rtc>*& list) {
  if (way_ == nullptr) {
    auto [found, err] = listRTCs(env_);
    own_ = std::move(found);
    list = &own_;
    return err;
  }
  changeWatch& w = *way_->Watch;
  list = &way_->RTCs;
  if (w.fresh(way_->Dev)) return {};
  const bool kept = w.arm(way_->Dev);
  auto [found, err] = listRTCs(env_);
  way_->RTCs = std::move(found);
  if (err && kept) w.forget(way_->Dev);
  if (!kept) w.noteRead(way_->Dev, err ? ENOENT : 0);
  return err;
}

namespace {

dailySchedule readSchedule(const hostEnv& env, int& errnum, std::string& unreadable) {
  error err;
  dailySchedule s = loadSchedule(env, errnum, &err);
  // No file is no schedule; anything else in its place is worth saying.
  unreadable = err && errnum != ENOENT ? "无法读取已保存的计划：" + err.text() : std::string();
  return s;
}

}  // namespace

dailySchedule statusCache::lease::schedule(std::string& unreadable) {
  int errnum = 0;
  if (way_ == nullptr) return readSchedule(env_, errnum, unreadable);
  changeWatch& w = *way_->Watch;
  if (w.fresh(way_->Schedule)) {
    unreadable = way_->StoredError;
    return way_->Stored;
  }
  const bool kept = w.arm(way_->Schedule);
  way_->Stored = readSchedule(env_, errnum, way_->StoredError);
  if (kept && !lasting(errnum)) w.forget(way_->Schedule);
  if (!kept) w.noteRead(way_->Schedule, errnum);
  unreadable = way_->StoredError;
  return way_->Stored;
}

bool statusCache::lease::keepsLocalTime() {
  int errnum = 0;
  if (way_ == nullptr) return rtcKeepsLocalTime(env_, errnum);
  changeWatch& w = *way_->Watch;
  if (w.fresh(way_->Adjtime)) return way_->KeepsLocal;
  const bool kept = w.arm(way_->Adjtime);
  way_->KeepsLocal = rtcKeepsLocalTime(env_, errnum);
  if (kept && !lasting(errnum)) w.forget(way_->Adjtime);
  if (!kept) w.noteRead(way_->Adjtime, errnum);
  return way_->KeepsLocal;
}

}  // namespace noctwake

namespace noctwake {

std::string statusCache::lease::pendingPowerOff() {
  int errnum = 0;
  int64_t at = -1;
  if (way_ == nullptr) {
    at = pendingPowerOffSeconds(env_, errnum);
  } else {
    changeWatch& w = *way_->Watch;
    if (!w.fresh(way_->PowerOff)) {
      const bool kept = w.arm(way_->PowerOff);
      way_->PowerOffAt = pendingPowerOffSeconds(env_, errnum);
      if (kept && !lasting(errnum)) w.forget(way_->PowerOff);
      if (!kept) w.noteRead(way_->PowerOff, errnum);
    }
    at = way_->PowerOffAt;
  }
  std::string text;
  // Formatted at every report, as the other instants are.
  if (at < 0 || !formatTimestampSeconds(at, true, text)) return "";
  return text;
}

std::string statusCache::lease::historyProblem() {
  if (way_ == nullptr) return noctwake::historyProblem(env_);
  changeWatch& w = *way_->Watch;
  if (w.fresh(way_->History)) return {};
  const bool kept = w.arm(way_->History);
  std::string problem = noctwake::historyProblem(env_);
  // Only "nothing to say" is kept: a problem may be one that passes.
  if (kept && !problem.empty()) w.forget(way_->History);
  if (!kept) w.noteRead(way_->History, problem.empty() ? ENOENT : 0);
  return problem;
}

result<std::string> statusCache::lease::wakealarm(const std::string& path) {
  if (way_ == nullptr) return readFile(path);
  way& k = *way_;
  changeWatch& w = *k.Watch;
  if (path != k.AlarmPath) {
    k.dropAlarm();
    k.AlarmPath = path;
    changeWatch::target file = fileTarget(path);
    changeWatch::target folder = fileTarget(file.Dir);
    folder.Contents = false;
    w.retarget(k.AlarmFile, std::move(file));
    w.retarget(k.AlarmFolder, std::move(folder));
  }
  int errnum = 0;
  if (k.AlarmFd >= 0 && w.fresh(k.AlarmFile) && w.fresh(k.AlarmFolder)) {
    // Read from the start, the kernel makes the attribute's text anew.
    auto kept = readOpen(k.AlarmFd, path, errnum);
    if (!kept.err) return kept;
    // Its device gone (ENODEV): whatever is at the path now is read below.
  }
  k.dropAlarm();
  const bool watched = w.arm(k.AlarmFolder) && w.arm(k.AlarmFile);
  error err;
  const int fd = openToRead(path, errnum, err);
  if (!watched) {
    w.noteRead(k.AlarmFolder, errnum);
    w.noteRead(k.AlarmFile, errnum);
  }
  if (fd < 0) return {{}, std::move(err)};
  auto read = readOpen(fd, path, errnum);
  if (watched && !read.err) {
    k.AlarmFd = fd;
  } else {
    ::close(fd);
  }
  return read;
}

}  // namespace noctwake
