// A day's own off or wake time: the members "offTimes" and "wakeTimes", an
// object from day names to clock texts, {"sat":"01:00","sun":"01:00"}.
#ifndef NOCTWAKE_SCHEDULE_DAY_CLOCKS_H_
#define NOCTWAKE_SCHEDULE_DAY_CLOCKS_H_

#include <string_view>

#include "base/error.h"
#include "json/json_read.h"
#include "schedule/daily_schedule.h"

namespace noctwake {

enum class clockKind { off, wake };

// A request's member: none when absent or null; else an object whose keys
// are day names and whose values are clock texts. Errors name the member and
// the rule: the whole member ("每日关机时间不合法：offTimes 必须是…") or one
// day's time ("周六的关机时间（offTimes.sat）必须是 HH:MM 格式").
result<dayClocks> parseDayClocks(const jsonRaw& member, clockKind kind);

// A stored member: one that does not read counts as none.
dayClocks storedDayClocks(const jsonRaw& member);

}  // namespace noctwake

#endif  // NOCTWAKE_SCHEDULE_DAY_CLOCKS_H_
