// What the status report may keep between requests: the RTC list of DevDir,
// the stored schedule and the RTC's time scale from the adjtime file, each
// until inotify reports a change that concerns it. The wake alarm changes
// without notice and is read at every report; only its open descriptor is
// kept, until the file or its folder is replaced or a read fails.
#ifndef NOCTWAKE_SERVICE_STATUS_CACHE_H_
#define NOCTWAKE_SERVICE_STATUS_CACHE_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <memory>
#include <mutex>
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

  // One report's readings. Requests on several I/O threads at once each
  // take a way of their own without waiting; when every way is taken, or
  // without a cache, the readings are made afresh.
  class lease {
   public:
    // Takes a free way and reads the events pending on it.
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
    // readFile of the wake alarm at path, read now.
    result<std::string> wakealarm(const std::string& path);

   private:
    way* way_ = nullptr;
    const hostEnv& env_;
    std::vector<rtc> own_;
  };

 private:
  static constexpr std::size_t kWays = 4;
  [[maybe_unused]] const hostEnv& env_;
  std::array<std::unique_ptr<way>, kWays> ways_;
};

}  // namespace noctwake

#endif  // NOCTWAKE_SERVICE_STATUS_CACHE_H_
