// Outside program runs: found on the search path at every run, argument 0 the
// program's name, the service's environment and working directory, standard
// input from /dev/null, standard output and error captured into one buffer.
// A run has a time limit, for the whole run up to the reaping of the program:
// a hung program would otherwise hold every host operation queued behind it.
// When it passes, every process started for the run is killed, wherever it
// moved (another group or session, or orphaned), and the run fails as killed
// ("signal: killed") within about a second. Of the output, at most
// kOutputKeep bytes are kept: its start and its end, with a marker between.
#ifndef NOCTWAKE_PROC_SUBPROCESS_H_
#define NOCTWAKE_PROC_SUBPROCESS_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace noctwake {

struct runOutcome {
  std::string Output;  // standard output and error together, untrimmed
  // Absent on exit status 0. Else "exit status N", "signal: killed",
  // "signal: aborted (core dumped)", `exec: "name": executable file not found in $PATH`
  // or "fork/exec <path>: <description>".
  error Err;
};

// A normal run takes well under a second.
inline constexpr std::chrono::milliseconds kToolTimeLimit{60'000};

// What a run keeps of its output, the drop marker included.
inline constexpr std::size_t kOutputKeep = 64 << 10;

// The line put where output was dropped: "\n[... N bytes dropped ...]\n".
std::string outputDropMarker(std::size_t dropped);

// Makes this process a child subreaper, so that what a run leaves behind
// stays findable; the orphans it so adopts must then be reaped (reapOrphans
// on each SIGCHLD; each run also reaps those that exited behind its child).
void becomeSubreaper();

// Reaps the exited processes this one adopted, never a child a run waits for.
void reapOrphans();

// Runs `name` with `args` (argument 0 excluded). searchPath unset: the PATH
// variable. childTZ set: the program's TZ, in place of the service's.
runOutcome runProgram(std::string_view name, const std::vector<std::string>& args,
                      const std::optional<std::string>& searchPath,
                      std::chrono::milliseconds limit = kToolTimeLimit, std::string_view childTZ = {});

// Where a run of `name` would start it: the path found on the search path
// (a name holding a slash as it is), or nothing. Nothing is run.
std::optional<std::string> lookPath(std::string_view name, const std::optional<std::string>& searchPath);

// "%w: %s" for a failed run: its failure text, ": " and the trimmed output;
// the failure stays attached as the cause.
error runError(const runOutcome& run);

// The failure text for a wait status: "exit status N" or "signal: <description>",
// with " (core dumped)" when a core was written; empty for exit status 0.
std::string waitStatusText(int status);

// s without Unicode white space (the White_Space property) at either end.
std::string_view trimSpace(std::string_view s);

}  // namespace noctwake

#endif  // NOCTWAKE_PROC_SUBPROCESS_H_
