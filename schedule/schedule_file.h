// The schedule file, <VarDir>/daily-schedule.json, replaced atomically.
#ifndef NOCTWAKE_SCHEDULE_SCHEDULE_FILE_H_
#define NOCTWAKE_SCHEDULE_SCHEDULE_FILE_H_

#include "base/error.h"
#include "proc/host_env.h"
#include "schedule/daily_schedule.h"

namespace noctwake {

// The stored record when the file reads, decodes and is enabled; else the
// empty record. A link in the file's place reads as the empty record. When
// readError is given, it receives why the file did not read ("open <path>:
// too many levels of symbolic links" for a link); a missing file is such an
// error too.
dailySchedule loadSchedule(const hostEnv& env, error* readError = nullptr);

// Replaces the file: mkdir -p, write and sync a new temporary file (never
// through a link), rename, sync the directory. Errors read "<op> <path>: <description>".
error saveSchedule(const hostEnv& env, dailySchedule s);

}  // namespace noctwake

#endif  // NOCTWAKE_SCHEDULE_SCHEDULE_FILE_H_
