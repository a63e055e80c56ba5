#include "history/nights.h"

#include <ctime>

#include "history/history.h"
#include "json/json.h"
#include "json/json_read.h"
#include "schedule/schedule_file.h"
#include "service/api.h"

namespace noctwake {

namespace {

bool stampOf(const std::string& text, int64_t& out) { return !text.empty() && parseEventTime(text, out); }

using event = historyEvent;

// The night of the plan in effect, while its outcome is open.
struct openPlan {
  night N;
  int64_t ArmedAt = 0;
  std::string Failure;  // the last failure since the plan was armed
  int64_t JobAlarm = 0;  // while off: the alarm set is this job's, before the wake
  int64_t JobBoot = 0;   // up for a job since this boot, not powered off again yet
  int64_t offAt() const { return N.PostponedUntil != 0 ? N.PostponedUntil : N.OffAt; }
};

struct judge {
  int64_t Now;
  std::vector<night> Out;
  std::optional<openPlan> Plan;
  std::optional<night> Unarmed;  // failures with nothing armed since

  void closeNotOff(openPlan& p) {
    night& n = p.N;
    n.Outcome = nightOutcome::notOff;
    if (n.Why.empty()) {
      if (!p.Failure.empty()) {
        n.Why = "failed";
        n.Message = p.Failure;
      } else if (n.PostponedUntil != 0) {
        n.Why = "postponed";
      }
    }
    Out.push_back(n);
  }

  // A plan whose off time passed at `at` with no power-off seen.
  bool passedUnpowered(const openPlan& p, int64_t at) const {
    return p.N.PoweredOffAt == 0 && at >= p.offAt() + kPowerOffGrace;
  }

  void boot(openPlan& p, const event& e) {
    night& n = p.N;
    n.BootAt = e.Boot;
    const int64_t d = e.Boot - n.WakeAt;
    if (d < -kOnTimeEarly || (e.AlarmPending && d < 0)) {
      n.Outcome = nightOutcome::early;
    } else if (d <= kOnTimeLate) {
      n.Outcome = nightOutcome::onTime;
    } else if (d <= kLateLimit && !e.AlarmPending) {
      n.Outcome = nightOutcome::late;
      n.LateSeconds = d;
    } else {
      n.Outcome = nightOutcome::missed;
    }
    Out.push_back(n);
    Plan.reset();
  }

  void arm(const event& e) {
    Unarmed.reset();
    if (Plan) {
      openPlan& p = *Plan;
      if (p.JobBoot != 0) {
        // Woken for a job and left up (its end near the wake, or past its
        // limit): the host was up for the wake.
        p.N.BootAt = p.JobBoot;
        p.N.Outcome = nightOutcome::onTime;
        Out.push_back(p.N);
        Plan.reset();
      } else if (p.N.PoweredOffAt != 0) {
        // Powered off, then armed again with no start between: the boot went unrecorded.
        p.N.Outcome = nightOutcome::noRecord;
        Out.push_back(p.N);
        Plan.reset();
      } else if (passedUnpowered(p, e.At)) {
        closeNotOff(p);
        Plan.reset();
      } else if ((p.N.OffAt == e.OffAt || (p.N.PostponedUntil != 0 && p.N.PostponedUntil == e.OffAt)) &&
                 p.N.WakeAt == e.WakeAt) {
        // The same cycle armed again (the keeper, a resubmission, the
        // postponed power-off with a job's alarm): it stands.
        p.Failure.clear();
        p.JobAlarm = e.JobAlarmAt;
        return;
      } else {
        Plan.reset();  // replaced before its off time
      }
    }
    // A start on the way to a later wake powers off again at once: the night
    // before was a pass-through, not an early boot.
    if (e.Source == "start" && e.OffAt - e.At <= 2 * 60 && !Out.empty()) {
      night& last = Out.back();
      if (last.Outcome == nightOutcome::early && last.WakeAt == e.WakeAt && last.BootAt != 0 &&
          e.At - last.BootAt <= kLateLimit + 60) {
        last.Outcome = nightOutcome::passThrough;
      }
    }
    openPlan p;
    p.N.OffAt = e.OffAt;
    p.N.WakeAt = e.WakeAt;
    p.ArmedAt = e.At;
    p.JobAlarm = e.JobAlarmAt;
    Plan = p;
  }

  void take(const event& e) {
    if (e.Kind == "arm") return arm(e);
    if (e.Kind == "failure") {
      if (Plan && Plan->N.PoweredOffAt == 0) {
        Plan->Failure = e.Message;
      } else if (!Plan) {
        if (!Unarmed) Unarmed = night{};
        Unarmed->Outcome = nightOutcome::notOff;
        Unarmed->Why = "failed";
        Unarmed->Message = e.Message;
        Unarmed->FailedAt = e.At;
      }
      return;
    }
    if (!Plan) return;
    openPlan& p = *Plan;
    if (e.Kind == "postpone" && p.N.PoweredOffAt == 0) {
      p.N.PostponedUntil = e.Until;
      p.N.Message = e.Reason;
    } else if (e.Kind == "skip" && p.N.PoweredOffAt == 0) {
      p.N.Why = "skipped";
      p.N.Message = e.Reason;
      closeNotOff(p);
      Plan.reset();
    } else if ((e.Kind == "cancel" || e.Kind == "pause") && p.N.PoweredOffAt == 0) {
      p.N.Why = e.Kind == "cancel" ? "cancelled" : "paused";
      closeNotOff(p);
      Plan.reset();
    } else if (e.Kind == "stop" && e.ShuttingDown && p.N.PoweredOffAt == 0 &&
               e.At >= p.offAt() - kOnTimeLate) {
      p.N.PoweredOffAt = e.At;
    } else if (e.Kind == "jobOff" && (p.JobBoot != 0 || p.N.PoweredOffAt != 0) && e.WakeAt == p.N.WakeAt) {
      // Off again after the job, until the next job's alarm or the wake;
      // again while still up (the power-off moved), the later one's alarm.
      p.JobBoot = 0;
      p.JobAlarm = e.JobAlarmAt;
    } else if (e.Kind == "start") {
      // The service restarted while the host is up for the job.
      if (p.JobBoot != 0 && e.Boot == p.JobBoot) return;
      const bool wasOff = p.N.PoweredOffAt != 0 || (e.Boot > p.ArmedAt && e.Boot >= p.offAt());
      const int64_t fromJob = e.Boot - p.JobAlarm;
      if (wasOff && p.JobBoot == 0 && p.JobAlarm != 0 && !e.AlarmPending && fromJob >= -kOnTimeEarly &&
          fromJob <= kLateLimit && e.Boot < p.N.WakeAt - kOnTimeEarly) {
        // The job's alarm: the night goes on until the wake.
        if (p.N.PoweredOffAt == 0) p.N.PoweredOffAt = e.Boot;
        p.JobBoot = e.Boot;
        p.JobAlarm = 0;
      } else if (p.JobBoot != 0) {
        // Another boot while up for the job (powered off by other means):
        // judged as any boot against the wake.
        p.JobBoot = 0;
        boot(p, e);
      } else if (p.N.PoweredOffAt != 0) {
        boot(p, e);
      } else if (e.Boot > p.ArmedAt && e.Boot >= p.offAt()) {
        // Down and up again past the off time with no stop seen (the
        // service was killed with the host): a power-off all the same.
        p.N.PoweredOffAt = e.Boot;
        boot(p, e);
      } else if (passedUnpowered(p, e.At)) {
        closeNotOff(p);
        Plan.reset();
      }
    }
  }

  void finish() {
    if (Plan) {
      openPlan& p = *Plan;
      if (p.JobBoot != 0) {
        // Up for a job: under way, or up for the wake once it has come.
        if (Now >= p.N.WakeAt) {
          p.N.BootAt = p.JobBoot;
          p.N.Outcome = nightOutcome::onTime;
        }
        Out.push_back(p.N);
      } else if (passedUnpowered(p, Now)) {
        closeNotOff(p);
      } else {
        if (p.N.PoweredOffAt != 0 && Now > p.N.WakeAt + kLateLimit) p.N.Outcome = nightOutcome::noRecord;
        Out.push_back(p.N);
      }
    }
    if (Unarmed) Out.push_back(*Unarmed);
  }
};

bool localParts(int64_t secs, tm& out) {
  const time_t t = static_cast<time_t>(secs);
  return localtime_r(&t, &out) != nullptr;
}

int64_t dayNumber(const tm& p) {
  // Days since the epoch of the local date, for comparing dates only.
  tm copy = p;
  return static_cast<int64_t>(timegm(&copy)) / 86400;
}

std::string two(int v) { return std::string(1, static_cast<char>('0' + v / 10)) + static_cast<char>('0' + v % 10); }

std::string clockText(int64_t secs) {
  tm p{};
  if (!localParts(secs, p)) return "?";
  return two(p.tm_hour) + ":" + two(p.tm_min);
}

// "今天"/"昨天" or "12月14日", with evening or morning words for today and yesterday.
std::string dayText(int64_t secs, int64_t now, bool evening) {
  tm p{}, n{};
  if (!localParts(secs, p) || !localParts(now, n)) return "";
  const int64_t diff = dayNumber(n) - dayNumber(p);
  if (diff == 0) return evening ? "今晚 " : "今早 ";
  if (diff == 1) return evening ? "昨晚 " : "昨天早上 ";
  return std::to_string(p.tm_mon + 1) + "月" + std::to_string(p.tm_mday) + "日 ";
}

std::string when(int64_t secs, int64_t now, bool evening) { return dayText(secs, now, evening) + clockText(secs); }

std::string stampText(int64_t secs) {
  std::string out;
  formatTimestampSeconds(secs, true, out);
  return out;
}

}  // namespace

bool readHistoryEvent(std::string_view line, historyEvent& e) {
  std::string at, offAt, wakeAt, until, btime, jobAlarmAt, alarmAt, job;
  const jsonField fields[] = {
      {"at", &at},         {"event", &e.Kind},        {"offAt", &offAt},
      {"wakeAt", &wakeAt}, {"until", &until},         {"btime", &btime},
      {"source", &e.Source}, {"reason", &e.Reason},   {"message", &e.Message},
      {"shuttingDown", &e.ShuttingDown}, {"alarmPending", &e.AlarmPending},
      {"jobAlarmAt", &jobAlarmAt}, {"alarmAt", &alarmAt}, {"job", &job},
  };
  if (readJSONRecord(line, fields, unknownMembers::skip, afterValue::onlySpace)) return false;
  if (e.Kind.empty() || !stampOf(at, e.At)) return false;
  if (e.Kind == "arm") {
    if (!jobAlarmAt.empty() && !stampOf(jobAlarmAt, e.JobAlarmAt)) return false;
    return stampOf(offAt, e.OffAt) && stampOf(wakeAt, e.WakeAt);
  }
  if (e.Kind == "jobOff") {
    // The alarm set is the next job's only when the line names one.
    if (!job.empty() && !stampOf(alarmAt, e.JobAlarmAt)) return false;
    return stampOf(offAt, e.OffAt) && stampOf(wakeAt, e.WakeAt);
  }
  if (e.Kind == "postpone") return stampOf(until, e.Until);
  if (e.Kind == "start") return stampOf(btime, e.Boot);
  return true;
}

std::string_view nightOutcomeName(nightOutcome o) {
  switch (o) {
    case nightOutcome::planned: return "planned";
    case nightOutcome::onTime: return "onTime";
    case nightOutcome::late: return "late";
    case nightOutcome::missed: return "missed";
    case nightOutcome::early: return "early";
    case nightOutcome::passThrough: return "passThrough";
    case nightOutcome::notOff: return "notOff";
    case nightOutcome::noRecord: return "noRecord";
  }
  return "noRecord";
}

std::vector<night> nightsOf(const std::vector<std::string>& events, int64_t nowSeconds) {
  judge j{nowSeconds, {}, {}, {}};
  for (const std::string& line : events) {
    event e;
    if (readHistoryEvent(line, e)) j.take(e);
  }
  j.finish();
  return std::move(j.Out);
}

std::optional<night> lastNight(const std::vector<night>& nights) {
  for (auto it = nights.rbegin(); it != nights.rend(); ++it) {
    if (it->Outcome != nightOutcome::planned) return *it;
  }
  return std::nullopt;
}

bool nightWentWrong(const night& n) {
  switch (n.Outcome) {
    case nightOutcome::late:
    case nightOutcome::missed:
    case nightOutcome::noRecord: return true;
    case nightOutcome::notOff: return n.Why != "cancelled" && n.Why != "paused";
    default: return false;
  }
}

std::string describeNight(const night& n, int64_t now) {
  const std::string off = n.OffAt != 0 ? when(n.OffAt, now, true) : "";
  const std::string poweredOff = n.PoweredOffAt != 0 ? when(n.PoweredOffAt, now, true) : off;
  const std::string wake = when(n.WakeAt, now, false);
  const std::string boot = n.BootAt != 0 ? when(n.BootAt, now, false) : "";
  switch (n.Outcome) {
    case nightOutcome::planned: return off + " 关机 · " + wake + " 开机";
    case nightOutcome::onTime: return poweredOff + " 关机，" + wake + " 按时开机";
    case nightOutcome::late:
      return "⚠️ " + poweredOff + " 关机，" + wake + " 的闹钟晚了 " + std::to_string((n.LateSeconds + 59) / 60) +
             " 分钟才开机（" + clockText(n.BootAt) + "）";
    case nightOutcome::missed:
      return "⚠️ " + wake + " 的闹钟没有唤醒主机（" + clockText(n.BootAt) + " 手动开机）";
    case nightOutcome::early:
      return poweredOff + " 关机，" + boot + " 手动开机（早于 " + clockText(n.WakeAt) + " 的闹钟）";
    case nightOutcome::passThrough:
      return poweredOff + " 关机，" + boot + " 闹钟开机后随即再次关机（RTC 闹钟只能提前一天设置）";
    case nightOutcome::noRecord: return "⚠️ " + poweredOff + " 关机后没有开机记录";
    case nightOutcome::notOff: break;
  }
  if (n.Why == "cancelled") return off + " 的关机已取消";
  if (n.Why == "paused") return "计划已暂停，" + off + " 没有关机";
  if (n.OffAt == 0) return "⚠️ 布防失败，主机不会按计划关机：" + n.Message;
  if (n.Why == "skipped") return "⚠️ " + off + " 没有关机：主机正在使用（" + n.Message + "）";
  if (n.Why == "failed") return "⚠️ " + off + " 没有关机：" + n.Message;
  if (n.Why == "postponed") return "⚠️ " + off + " 没有关机：推迟后仍未关机（" + n.Message + "）";
  return "⚠️ " + off + " 没有关机（原因没有记录）";
}

void appendJSON(std::string& out, const night& n, int64_t nowSeconds) {
  jsonObject o(out);
  if (n.BootAt != 0) o.text("bootAt", stampText(n.BootAt));
  if (n.FailedAt != 0) o.text("failedAt", stampText(n.FailedAt));
  if (n.Outcome == nightOutcome::late) o.value("lateSeconds") += std::to_string(n.LateSeconds);
  o.textOmitEmpty("message", n.Message);
  if (n.OffAt != 0) o.text("offAt", stampText(n.OffAt));
  o.text("outcome", nightOutcomeName(n.Outcome));
  if (n.PostponedUntil != 0) o.text("postponedUntil", stampText(n.PostponedUntil));
  if (n.PoweredOffAt != 0) o.text("poweredOffAt", stampText(n.PoweredOffAt));
  o.text("text", describeNight(n, nowSeconds));
  if (n.WakeAt != 0) o.text("wakeAt", stampText(n.WakeAt));
  o.textOmitEmpty("why", n.Why);
  o.close();
}

void recordBoot(const hostEnv& env) {
  const std::optional<int64_t> boot = bootTime(env);
  if (!boot) return;
  std::string e = startEvent(env.Now(), *boot, bootByAlarm(env, *boot));
  // An alarm still ahead of the boot did not cause it: the kernel clears
  // the alarm that fires.
  const dailySchedule s = loadSchedule(env);
  const liveStatus live = liveAlarm(env, s);
  if (live.Message.empty() && !e.empty() && e.back() == '}') {
    e.pop_back();
    e += ",\"alarmPending\":";
    e += live.AlarmSet && live.AlarmUnix > *boot ? "true}" : "false}";
  }
  (void)appendHistory(env, e);
}

std::string historyAndNightsReply(const hostEnv& env) {
  const int64_t now = unixSeconds(env.Now());
  // The nights of the span need the events before it that armed them.
  const std::vector<std::string> all = readHistory(env, now - kHistoryReplySpan / kSecond - 2 * 86400);
  const int64_t since = now - kHistoryReplySpan / kSecond;
  std::string out;
  jsonObject o(out);
  std::string& list = o.value("events");
  list += '[';
  bool first = true;
  for (const std::string& line : readHistory(env, since)) {
    if (!first) list += ',';
    first = false;
    list += line;
  }
  list += ']';
  o.textOmitEmpty("historyError", historyProblem(env));
  std::string& nights = o.value("nights");
  nights += '[';
  first = true;
  for (const night& n : nightsOf(all, now)) {
    const int64_t key = n.WakeAt != 0 ? n.WakeAt : n.FailedAt;
    if (key < since) continue;
    if (!first) nights += ',';
    first = false;
    appendJSON(nights, n, now);
  }
  nights += ']';
  o.close();
  out += '\n';
  return out;
}

}  // namespace noctwake
