#include "jobs/job_plan.h"

#include "schedule/clock_text.h"

namespace noctwake {

int64_t jobLimit(const jobStart& j) { return j.At + (j.Timer ? kTimerJobLimit : j.Length); }

std::vector<jobStart> jobStarts(const jobRule& rule, const std::vector<timerResult>& timers, const instant& now,
                                std::vector<std::string>& problems) {
  std::vector<jobStart> out;
  for (const std::string& name : rule.Timers) {
    const timerResult* found = nullptr;
    for (const timerResult& t : timers) {
      if (t.Name == name) found = &t;
    }
    if (found == nullptr) continue;
    if (found->Err) {
      problems.push_back(found->Err.text());
      continue;
    }
    if (std::string p = timerProblem(name, found->Reading); !p.empty()) {
      problems.push_back(std::move(p));
      continue;
    }
    out.push_back({name, true, found->Reading.NextElapse * kSecond, 0});
  }
  for (jobStart& w : windowStarts(rule, now)) out.push_back(std::move(w));
  return out;
}

std::vector<jobStart> windowStarts(const jobRule& rule, const instant& now) {
  std::vector<jobStart> out;
  for (const jobWindow& w : rule.Windows) {
    const int64_t length = int64_t{w.Minutes} * kMinute;
    const int64_t offset = parseClock(w.Time, "").value;
    // The first start whose run has not ended: one still going counts.
    const instant at = nextOccurrence(offset, instant{now.UnixNano - length, now.Local}, w.Days);
    out.push_back({windowLabel(w), false, at.UnixNano, length});
  }
  return out;
}

jobAlarm planJobAlarm(int64_t now, int64_t offAt, int64_t wakeAt, const std::vector<jobStart>& jobs, int64_t reach) {
  jobAlarm plan{jobAlarm::kind::morning, -1, wakeAt};
  int64_t first = wakeAt;
  for (size_t i = 0; i < jobs.size(); ++i) {
    const jobStart& j = jobs[i];
    const int64_t alarm = j.At - kJobLead;
    // Over before the power-off, or the morning wake covers it. A timer's
    // run before the power-off is the check for use's matter at the off time.
    if (jobLimit(j) <= offAt || alarm >= wakeAt || (j.Timer && j.At < offAt)) continue;
    if (alarm < offAt + kMinOffSpan) {
      // Running at the power-off, or due before the host would be off:
      // the power-off waits for it, whatever else comes later.
      return {jobAlarm::kind::stayUp, static_cast<int>(i), wakeAt};
    }
    if (alarm < first) {
      first = alarm;
      plan = {jobAlarm::kind::job, static_cast<int>(i), alarm};
    }
  }
  if (plan.Kind == jobAlarm::kind::job && reach > 0 && plan.AlarmAt > now + reach) {
    plan = {jobAlarm::kind::outOfReach, plan.Job, wakeAt};
  }
  return plan;
}

std::optional<jobStart> nightJobWake(const jobRule& rule, const std::vector<jobStart>& timers, const instant& offAt,
                                     const instant& wakeAt) {
  // In the arming's order: the rule's timers, then its windows.
  std::vector<jobStart> jobs;
  for (const std::string& name : rule.Timers) {
    for (const jobStart& t : timers) {
      if (t.Timer && t.Name == name) {
        jobs.push_back(t);
        break;
      }
    }
  }
  for (jobStart& w : windowStarts(rule, offAt)) jobs.push_back(std::move(w));
  const jobAlarm plan = planJobAlarm(offAt.UnixNano, offAt.UnixNano, wakeAt.UnixNano, jobs, 0);
  if (plan.Kind != jobAlarm::kind::job) return std::nullopt;
  return jobs[static_cast<size_t>(plan.Job)];
}

afterJob decideAfterJob(int64_t now, const jobStart& job, bool done, bool busy, int64_t morningWake) {
  if (!done) return now >= jobLimit(job) ? afterJob::overLimit : afterJob::running;
  // Judged at the power-off, not at the reading that found the job done.
  if (now + kOffAfterJob >= morningWake - kMorningMargin) return afterJob::stayUp;
  if (busy) return afterJob::busy;
  return afterJob::powerOff;
}

}  // namespace noctwake
