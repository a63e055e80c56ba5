#include "jobs/host_jobs.h"

#include <algorithm>
#include <chrono>

namespace noctwake {

namespace {

// The readings before deadline (env.Steady): a host whose systemctl hangs
// costs one reading's limit, not one per timer or unit.
bool pastDeadline(const hostEnv& env, int64_t deadline) { return env.Steady() >= deadline; }

std::vector<timerResult> readTimersUntil(const hostEnv& env, const jobRule& rule, int64_t deadline) {
  std::vector<timerResult> out;
  for (const std::string& name : rule.Timers) {
    if (pastDeadline(env, deadline)) {
      out.push_back({name, {}, newError("读取定时器 " + name + " 失败：已跳过（读取超时）")});
      continue;
    }
    auto [reading, err] = readTimer(env, name);
    out.push_back({name, std::move(reading), std::move(err)});
  }
  return out;
}

int64_t deadlineIn(const hostEnv& env, std::chrono::milliseconds limit) {
  return env.Steady() + std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
}

}  // namespace

std::vector<timerResult> readTimers(const hostEnv& env, const jobRule& rule, std::chrono::milliseconds limit) {
  return readTimersUntil(env, rule, deadlineIn(env, limit));
}

std::vector<jobStart> readJobStarts(const hostEnv& env, const jobRule& rule, const instant& now,
                                    std::vector<std::string>& problems) {
  return jobStarts(rule, readTimers(env, rule), now, problems);
}

std::string jobReason(const std::string& name) { return "任务 " + name; }

std::vector<std::string> jobsHoldingOff(const hostEnv& env, const jobRule& rule, int64_t offAt, const instant& now,
                                        std::vector<std::string>& problems, std::chrono::milliseconds limit) {
  std::vector<std::string> out;
  // The timers and their units share one limit: the check runs shortly before the power-off.
  const int64_t deadline = deadlineIn(env, limit);
  const std::vector<timerResult> timers = readTimersUntil(env, rule, deadline);
  const std::vector<jobStart> starts = jobStarts(rule, timers, now, problems);
  for (const jobStart& j : starts) {
    // Due before the host would be off, and not over by the off instant.
    if (j.At - kJobLead < offAt + kMinOffSpan && jobLimit(j) > offAt && (!j.Timer || j.At >= now.UnixNano)) {
      out.push_back(jobReason(j.Name));
    }
  }
  for (const timerResult& t : timers) {
    if (t.Err || t.Reading.Unit.empty()) continue;
    if (pastDeadline(env, deadline)) {
      problems.push_back("读取单元 " + t.Reading.Unit + " 失败：已跳过（读取超时）");
      continue;
    }
    auto [unit, err] = readUnit(env, t.Reading.Unit);
    if (err) {
      problems.push_back(err.text());
      continue;
    }
    const std::string reason = jobReason(t.Name);
    if (unitRunning(unit) && std::find(out.begin(), out.end(), reason) == out.end()) out.push_back(reason);
  }
  return out;
}

}  // namespace noctwake
