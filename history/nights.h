// Each night's outcome, read from the history: what was armed, whether the
// host powered off, and how the next boot came. The rules are in
// docs/reference.md ("How a night is judged").
#ifndef NOCTWAKE_HISTORY_NIGHTS_H_
#define NOCTWAKE_HISTORY_NIGHTS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proc/host_env.h"

namespace noctwake {

// A boot this close to the wake (seconds, either side: the kernel's boot
// time is computed) is the alarm's, on time.
constexpr int64_t kOnTimeEarly = 60;
constexpr int64_t kOnTimeLate = 120;
// Later than on time, up to this, the alarm still counts as the cause (a
// slow firmware or disk check): late. Later still, the alarm did not wake it.
constexpr int64_t kLateLimit = 600;
// A power-off this long after the off time still counts as the plan's
// (the service stops some seconds into the host's shutdown).
constexpr int64_t kPowerOffGrace = 300;

// One history line, the members the nights read; instants in Unix seconds.
struct historyEvent {
  std::string Kind;  // "arm", "start", "stop", "postpone", "skip", "cancel", "pause", "failure", "jobOff"
  int64_t At = 0;
  int64_t OffAt = 0, WakeAt = 0, Until = 0, Boot = 0;
  int64_t JobAlarmAt = 0;  // arm, jobOff: the alarm set is a job's, before the wake
  std::string Source, Reason, Message;
  bool ShuttingDown = false, AlarmPending = false;
};

// False for a line that does not read as an event (a torn last line).
bool readHistoryEvent(std::string_view line, historyEvent& e);

enum class nightOutcome {
  planned,      // ahead, or under way
  onTime,       // powered off, woke by its alarm within the on-time window
  late,         // powered off, woke by its alarm, but late
  missed,       // powered off, the alarm did not wake it: a later boot by hand
  early,        // powered off, woken before the alarm: a button or Wake-on-LAN
  passThrough,  // powered off, woken by an alarm on the way to a later wake
  notOff,       // did not power off: Why says why
  noRecord,     // the record ends before the outcome (no boot recorded)
};

std::string_view nightOutcomeName(nightOutcome o);

struct night {
  int64_t OffAt = 0;   // the off instant armed (Unix seconds); 0: none was armed
  int64_t WakeAt = 0;  // the cycle's wake
  nightOutcome Outcome = nightOutcome::planned;
  int64_t PostponedUntil = 0;  // the last postponement's new off instant
  int64_t PoweredOffAt = 0;    // when the service saw the host powering off
  int64_t BootAt = 0;          // the boot that followed
  int64_t LateSeconds = 0;     // late: the boot after the wake
  // notOff: "postponed", "skipped", "failed", "cancelled", "paused" or "" (not recorded).
  std::string Why;
  // What was in use, or the failure's message.
  std::string Message;
  // A failure with nothing armed: when it was recorded.
  int64_t FailedAt = 0;

  bool operator==(const night&) const = default;
};

// The nights that the events (history lines, oldest first) describe, oldest
// first; the last may be planned. nowSeconds decides whether a plan's off
// time has passed.
std::vector<night> nightsOf(const std::vector<std::string>& events, int64_t nowSeconds);

// The newest night that has an outcome (not planned), if any.
std::optional<night> lastNight(const std::vector<night>& nights);

// One line for the owner in the service's language, dates relative to now
// ("昨晚 23:00 关机，今早 07:30 按时开机"); warnings start with "⚠️ ".
std::string describeNight(const night& n, int64_t nowSeconds);

// Whether the night is worth a warning: a missed or late wake, no power-off
// but a cancel or a pause by the owner, no record.
bool nightWentWrong(const night& n);

// {"at":...,"event":"start",...} with whether the wake alarm was still
// pending, recorded at the service's start in place of recordStart.
void recordBoot(const hostEnv& env);

// GET /api/history: {"events":[...],"nights":[...]} for the last 14 days,
// with "historyError" (historyProblem) between them when there is a problem.
std::string historyAndNightsReply(const hostEnv& env);

// The JSON form of one night, with its line ("text") as of now.
void appendJSON(std::string& out, const night& n, int64_t nowSeconds);

}  // namespace noctwake

#endif  // NOCTWAKE_HISTORY_NIGHTS_H_
