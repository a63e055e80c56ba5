/*
 * Builds one nsenter command line for every request; cancelling and scheduling only supply the
 * last arguments and share its error path.
 */
#include "power/shutdown.h"

#include "proc/subprocess.h"

namespace noctwake {

error hostShutdown(const hostEnv& env, const std::vector<std::string>& args) {
  // The -- ends nsenter's own options, so a following -c or -h reaches shutdown.
  std::vector<std::string> argv = {"-t", "1", "-m", "-u", "-i", "-n", "-p", "--", "/sbin/shutdown"};
  argv.insert(argv.end(), args.begin(), args.end());
  runOutcome run = runProgram(env.NSEnter, argv, env.SearchPath, env.ToolTimeLimit);
  if (!run.Err) return {};
  return runError(run);
}

error cancelShutdown(const hostEnv& env) { return hostShutdown(env, {"-c"}); }

error scheduleShutdown(const hostEnv& env, int64_t minutes) {
  return hostShutdown(env, {"-h", "+" + std::to_string(minutes)});
}

}  // namespace noctwake
