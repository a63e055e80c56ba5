#include "jobs/host_jobs.h"

#include <algorithm>
#include <chrono>

namespace noctwake {

std::vector<timerResult> readTimers(const hostEnv& env, const jobRule& rule, std::chrono::milliseconds limit) {
  std::vector<timerResult> out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const std::string& name : rule.Timers) {
    // A host whose systemctl hangs costs one reading's limit, not one per timer.
    if (std::chrono::steady_clock::now() >= deadline) {
      out.push_back({name, {}, newError("读取定时器 " + name + " 失败：已跳过（读取超时）")});
      continue;
    }
    auto [reading, err] = readTimer(env, name);
    out.push_back({name, std::move(reading), std::move(err)});
  }
  return out;
}

std::vector<jobStart> readJobStarts(const hostEnv& env, const jobRule& rule, const instant& now,
                                    std::vector<std::string>& problems) {
  return jobStarts(rule, readTimers(env, rule), now, problems);
}

std::string jobReason(const std::string& name) { return "任务 " + name; }

std::vector<std::string> jobsHoldingOff(const hostEnv& env, const jobRule& rule, int64_t offAt, const instant& now,
                                        std::vector<std::string>& problems) {
  std::vector<std::string> out;
  const std::vector<timerResult> timers = readTimers(env, rule);
  const std::vector<jobStart> starts = jobStarts(rule, timers, now, problems);
  for (const jobStart& j : starts) {
    // Due before the host would be off, and not over by the off instant.
    if (j.At - kJobLead < offAt + kMinOffSpan && jobLimit(j) > offAt && (!j.Timer || j.At >= now.UnixNano)) {
      out.push_back(jobReason(j.Name));
    }
  }
  for (const timerResult& t : timers) {
    if (t.Err || t.Reading.Unit.empty()) continue;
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
