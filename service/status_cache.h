// What the status report may keep between requests: the RTC list of DevDir,
// the stored schedule and the RTC's time scale from the adjtime file, each
// until inotify reports a change that concerns it. The wake alarm changes
// without notice and is read at every report; only its open descriptor is
// kept, until the file or its folder is replaced or a read fails.
#ifndef NOCTWAKE_SERVICE_STATUS_CACHE_H_
#define NOCTWAKE_SERVICE_STATUS_CACHE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "hostfile/host_files.h"
#include "power/rtc.h"
#include "proc/host_env.h"
#include "schedule/daily_schedule.h"
#include "watch/change_watch.h"

namespace noctwake {

// True when the adjtime file says LOCAL (parseAdjtime): the RTC keeps local
// wall-clock time. A missing file or any other content means UTC. errnum:
// the read's errno, 0 when it read.
bool rtcKeepsLocalTime(const hostEnv& env, int& errnum);

// The pending power-off in env.ScheduledShutdownFile (parseScheduledShutdown),
// in Unix seconds; -1 when there is none or it does not read. errnum as above.
int64_t pendingPowerOffSeconds(const hostEnv& env, int& errnum);

class statusCache {
  struct way;

 public:
  // Paths from env, which must outlive the cache.
  explicit statusCache(const hostEnv& env);
  ~statusCache();
  statusCache(const statusCache&) = delete;
  statusCache& operator=(const statusCache&) = delete;

  // One report's readings. Each thread keeps a way of its own, made at its
  // first report, so that requests on several I/O threads never wait for
  // one another and each finds what it read before; without a cache the
  // readings are made afresh.
  class lease {
   public:
    // Takes the thread's way and reads the events pending on it.
    lease(statusCache* cache, const hostEnv& env);
    ~lease();
    lease(const lease&) = delete;
    lease& operator=(const lease&) = delete;

    // listRTCs, the list valid until the lease ends.
    error rtcs(const std::vector<rtc>*& list);
    // loadSchedule. unreadable receives why a file in the schedule's place
    // did not read; it stays empty when there is no file.
    dailySchedule schedule(std::string& unreadable);
    bool keepsLocalTime();
    // The host's pending power-off as an RFC 3339 local timestamp; empty when none.
    std::string pendingPowerOff();
    // historyProblem: kept while the history's place holds a regular file
    // or nothing, which only a change of the folder's entries can alter.
    std::string historyProblem();
    // readFile of the wake alarm at path, read now.
    result<std::string> wakealarm(const std::string& path);

   private:
    way* way_ = nullptr;
    const hostEnv& env_;
    std::vector<rtc> own_;
  };

 private:
  // The calling thread's way.
  way* threadWay();

  // The way the thread took last, so that a report finds it without a lock.
  struct lastWay {
    std::uint64_t Cache = 0;
    way* Way = nullptr;
  };
  static thread_local lastWay last_;

  [[maybe_unused]] const hostEnv& env_;
  const std::uint64_t id_;  // never reused, unlike an address
  std::mutex mu_;           // over ways_, taken at a thread's first report only
  std::vector<std::pair<std::thread::id, std::unique_ptr<way>>> ways_;
};

}  // namespace noctwake

#endif  // NOCTWAKE_SERVICE_STATUS_CACHE_H_
