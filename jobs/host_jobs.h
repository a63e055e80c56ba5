// The jobs as the host shows them now: each named timer read through
// nsenter (each reading bounded, so a hung systemctl costs seconds, not the
// cycle), each window computed from the clock.
#ifndef NOCTWAKE_JOBS_HOST_JOBS_H_
#define NOCTWAKE_JOBS_HOST_JOBS_H_

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "jobs/job_rule.h"
#include "jobs/job_plan.h"
#include "proc/host_env.h"

namespace noctwake {

// How long the readings of all timers (and, for a power-off, their units)
// may take together.
inline constexpr std::chrono::milliseconds kTimersReadLimit{15'000};

// Every timer of the rule, read; those left when kTimersReadLimit has
// passed are not read and fail.
std::vector<timerResult> readTimers(const hostEnv& env, const jobRule& rule,
                                    std::chrono::milliseconds limit = kTimersReadLimit);

// The jobs' starts at now; what could not be used goes to `problems`.
std::vector<jobStart> readJobStarts(const hostEnv& env, const jobRule& rule, const instant& now,
                                    std::vector<std::string>& problems);

// What keeps the host up at a power-off at offAt: a window running then or
// starting before the host would be off, a timer due that soon, a timer's
// unit running now or with a job queued. Each named for the postponement's
// reason ("任务 borg-backup.timer"); timers and units that do not read, or
// are left when limit has passed, are left out (problems).
std::vector<std::string> jobsHoldingOff(const hostEnv& env, const jobRule& rule, int64_t offAt, const instant& now,
                                        std::vector<std::string>& problems,
                                        std::chrono::milliseconds limit = kTimersReadLimit);

// "任务 <name>".
std::string jobReason(const std::string& name);

}  // namespace noctwake

#endif  // NOCTWAKE_JOBS_HOST_JOBS_H_
