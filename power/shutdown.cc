#include "power/shutdown.h"

#include "proc/subprocess.h"

namespace noctwake {

error hostShutdown(const hostEnv& env, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"-t", "1", "-m", "-u", "-i", "-n", "-p", "--", "/sbin/shutdown"};
  argv.insert(argv.end(), args.begin(), args.end());
  runOutcome run = runProgram(env.NSEnter, argv, env.SearchPath, env.ToolTimeLimit);
  if (!run.Err) return {};
  return runError(run);
}

}  // namespace noctwake
