// The host's shutdown command, reached in process 1's namespaces.
#ifndef NOCTWAKE_POWER_SHUTDOWN_H_
#define NOCTWAKE_POWER_SHUTDOWN_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "proc/host_env.h"

namespace noctwake {

// nsenter -t 1 -m -u -i -n -p -- /sbin/shutdown <args...>; "%w: %s" on failure.
error hostShutdown(const hostEnv& env, const std::vector<std::string>& args);

// shutdown -c: the host's pending power-off, if any, is cancelled.
error cancelShutdown(const hostEnv& env);
// shutdown -h +<minutes>.
error scheduleShutdown(const hostEnv& env, int64_t minutes);

}  // namespace noctwake

#endif  // NOCTWAKE_POWER_SHUTDOWN_H_
