/*
 * Turns one recorded history line into the text for the log and for the owner's notice.
 * reportEvent parses the line and picks the wording by the kind of event; for arm and start it
 * also rebuilds the nights from the earlier lines plus this one, since a night's outcome shows
 * only across several events. powerOffSoon works from the given time instead, and relies on its
 * caller to keep told between calls.
 */
#include "notify/report.h"

#include "base/clock.h"
#include "history/nights.h"

namespace noctwake {

namespace {

std::string stamp(int64_t secs) {
  std::string out;
  formatTimestampSeconds(secs, true, out);
  return out;
}

std::string sourceText(const std::string& s) {
  if (s == "start") return "启动时";
  if (s == "keeper") return "自动";
  return "页面";
}

void notice(eventReport& r, std::string kind, std::string title, std::string message, int priority) {
  r.Kind = std::move(kind);
  r.Title = std::move(title);
  r.Message = std::move(message);
  r.Priority = priority;
}

}  // namespace

eventReport powerOffSoon(int64_t offAt, int64_t now, int64_t& told) {
  eventReport r;
  // Within the lead, and not once the off time has passed (a late start).
  if (offAt == 0 || offAt == told || now < offAt - kPowerOffNotice || now >= offAt) return r;
  // Stored as soon as the notice is due, so the next call with this offAt is silent. A
  // postponement brings a different offAt and with it a new notice.
  told = offAt;
  notice(r, "powerOffSoon", "主机即将关机", "主机将在 " + stamp(offAt) + " 关机", 3);
  return r;
}

eventReport reportEvent(std::string_view event, const std::vector<std::string>& before, int64_t now) {
  eventReport r;
  historyEvent e;
  // A line that cannot be read, such as one cut short, gives an empty report: no log line and no
  // notice.
  if (!readHistoryEvent(event, e)) return r;
  if (e.Kind == "arm") {
    r.Log = "已安排：" + stamp(e.OffAt) + " 关机，" + stamp(e.WakeAt) + " 开机（" + sourceText(e.Source) + "）";
    // The arming that follows an off time that passed without a power-off
    // closes that night: tell it, unless its cause was told already.
    std::vector<std::string> all = before;
    all.emplace_back(event);
    const std::vector<night> nights = nightsOf(all, now);
    if (nights.size() >= 2) {
      // The last night belongs to the new arming, so the one before it is judged. With an off time
      // of 23:00, an arming at 23:10 can tell of it once kPowerOffGrace is over; one a day or more
      // later, or one that adds no night, stays silent. A postponed night still counts, as its
      // earlier notice spoke only of the new time.
      const night& n = nights[nights.size() - 2];
      if (n.Outcome == nightOutcome::notOff && (n.Why.empty() || n.Why == "postponed") &&
          n.OffAt + kPowerOffGrace <= e.At && e.At - n.OffAt < 24 * 3600 &&
          nightsOf(before, now).size() < nights.size()) {
        notice(r, "notOff", "主机没有按计划关机", describeNight(n, now), 4);
      }
    }
  } else if (e.Kind == "postpone") {
    r.Log = "正在使用（" + e.Reason + "），关机推迟到 " + stamp(e.Until);
    notice(r, "postponed", "关机已推迟", r.Log, 3);
  } else if (e.Kind == "skip") {
    notice(r, "notOff", "今晚不关机", "正在使用（" + e.Reason + "），已取消今晚的关机", 4);
  } else if (e.Kind == "cancel") {
    r.Log = "每日计划已取消，主机不再定时关机";
  } else if (e.Kind == "pause") {
    r.Log = "每日计划已暂停，恢复前主机不会定时关机";
  } else if (e.Kind == "resume") {
    r.Log = "每日计划已恢复";
  } else if (e.Kind == "failure") {
    notice(r, "armFailed", "定时开关机失败", e.Message, 4);
  } else if (e.Kind == "stop" && e.ShuttingDown) {
    r.Log = "主机正在关机";
  } else if (e.Kind == "start") {
    std::vector<std::string> all = before;
    all.emplace_back(event);
    const std::optional<night> last = lastNight(nightsOf(all, now));
    // A start without a new boot carries a boot time that is not the last night's, and must not
    // report that night again.
    if (last && last->BootAt == e.Boot) {
      r.Log = "开机：" + describeNight(*last, now);
      if (last->Outcome == nightOutcome::missed) {
        notice(r, "missedWake", "闹钟没有唤醒主机", describeNight(*last, now), 4);
      } else if (last->Outcome == nightOutcome::late) {
        notice(r, "lateWake", "主机开机晚了", describeNight(*last, now), 3);
      } else if (last->Outcome == nightOutcome::noRecord) {
        notice(r, "missedWake", "没有开机记录", describeNight(*last, now), 4);
      }
    }
  }
  return r;
}

}  // namespace noctwake
