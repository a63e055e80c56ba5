// GET /metrics: the Prometheus text format (version 0.0.4).
#include "service/metrics.h"

#include "busy/busy.h"
#include "history/history.h"
#include "history/nights.h"
#include "schedule/schedule_file.h"
#include "service/api.h"
#include "service/reply.h"

namespace noctwake {

namespace {

// Writes the two header lines of a metric. Call it once per name, before that name's samples; help
// must stay on one line, as a line break ends the entry.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// labels is either empty or a complete set with its braces, such as {reach="exact"}, and is
// appended as it stands.
void sample(std::string& out, std::string_view name, std::string_view labels, int64_t value) {
  out += name;
  out += labels;
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

void gauge(std::string& out, std::string_view name, std::string_view help, int64_t value) {
  family(out, name, "gauge", help);
  sample(out, name, "", value);
}

}  // namespace

// Builds the whole reply from one reading of the clock, so the history window and the nights are
// measured against the same moment.
std::string metricsText(const hostEnv& env) {
  const int64_t now = unixSeconds(env.Now());
  const dailySchedule s = loadSchedule(env);
  // The armed cycle is asked for only while a schedule is enabled; otherwise a default one stands
  // in for it below.
  const armedCycle armed = s.Enabled ? env.Armed->get() : armedCycle{};
  // The span is divided by kSecond because now is already in seconds.
  const std::vector<std::string> events = readHistory(env, now - kHistoryReplySpan / kSecond);
  const std::vector<night> nights = nightsOf(events, now);

  std::string out;
  gauge(out, "noctwake_schedule_enabled", "Whether a daily schedule is stored (1) or not (0).", s.Enabled ? 1 : 0);
  gauge(out, "noctwake_next_power_off_timestamp_seconds", "The armed power-off as a Unix time; 0 when none.",
        armed.OffAt / kSecond);
  gauge(out, "noctwake_next_wake_timestamp_seconds", "The armed cycle's wake as a Unix time; 0 when none.",
        armed.WakeAt / kSecond);
  // Reported apart from the armed cycle's wake above, so the two series can be compared. AlarmUnix
  // is used undivided, unlike OffAt and WakeAt.
  const liveStatus live = liveAlarm(env, s);
  gauge(out, "noctwake_rtc_alarm_timestamp_seconds", "The RTC wake alarm the kernel holds as a Unix time; 0 when none.",
        live.AlarmSet ? live.AlarmUnix : 0);
  family(out, "noctwake_rtc_alarm_reach", "gauge",
         "How the alarm reaches the wake: exact, passThrough (an earlier start on the way) or deferred (set before "
         "the power-off); 1 for the one in effect.");
  // The index is compared with the numeric value of armed.Reach, so this order must follow that
  // enum's: value 1 marks passThrough. With the schedule disabled all three samples are 0.
  const char* reaches[] = {"exact", "passThrough", "deferred"};
  for (int i = 0; i < 3; ++i) {
    sample(out, "noctwake_rtc_alarm_reach", std::string("{reach=\"") + reaches[i] + "\"}",
           s.Enabled && static_cast<int>(armed.Reach) == i ? 1 : 0);
  }

  const std::optional<night> last = lastNight(nights);
  family(out, "noctwake_last_night_outcome", "gauge",
         "The last night's outcome: 1 for the one it had, 0 for the others (none when no night is recorded).");
  // Each outcome gets a sample even at 0, so a series does not vanish when the outcome changes. An
  // outcome left out of this list would show as all zeros.
  for (nightOutcome o : {nightOutcome::onTime, nightOutcome::late, nightOutcome::missed, nightOutcome::early,
                         nightOutcome::passThrough, nightOutcome::notOff, nightOutcome::noRecord}) {
    // last is empty when there is no night to report, so it is tested before it is read.
    sample(out, "noctwake_last_night_outcome", "{outcome=\"" + std::string(nightOutcomeName(o)) + "\"}",
           last && last->Outcome == o ? 1 : 0);
  }

  // Counted over the history's last 14 days, which is trimmed: gauges, not counters.
  int64_t arms = 0, failures = 0, postponements = 0, late = 0, missed = 0, notOff = 0;
  for (const std::string& line : events) {
    historyEvent e;
    // A line that cannot be read is skipped and counts towards nothing. The comparisons below add
    // 1 when true and 0 when false.
    if (!readHistoryEvent(line, e)) continue;
    arms += e.Kind == "arm";
    failures += e.Kind == "failure";
    postponements += e.Kind == "postpone";
  }
  for (const night& n : nights) {
    late += n.Outcome == nightOutcome::late;
    // Both outcomes share this count, while the last-night samples above keep them apart.
    missed += n.Outcome == nightOutcome::missed || n.Outcome == nightOutcome::noRecord;
    notOff += n.Outcome == nightOutcome::notOff;
  }
  gauge(out, "noctwake_arms_14d", "Armings in the last 14 days.", arms);
  gauge(out, "noctwake_failures_14d", "Failed armings and re-armings in the last 14 days.", failures);
  gauge(out, "noctwake_postponements_14d", "Power-offs postponed while in use in the last 14 days.", postponements);
  gauge(out, "noctwake_late_wakes_14d", "Wakes by the alarm, but late, in the last 14 days.", late);
  gauge(out, "noctwake_missed_wakes_14d", "Wakes the alarm did not bring (or with no boot recorded), last 14 days.",
        missed);
  gauge(out, "noctwake_nights_not_powered_off_14d", "Nights that did not power off in the last 14 days.", notOff);

  // Without an in-use rule the metric is left out altogether, so a 0 means the rule was checked
  // and found the host not in use.
  if (s.Enabled && s.WhenBusy.on()) {
    const busyReport report = checkBusy(s.WhenBusy, busyEnv{env.ProcDir, env.BusyTimeLimit});
    gauge(out, "noctwake_host_busy", "Whether the owner's in-use rule finds the host in use now.",
          report.busy() ? 1 : 0);
  }
  return out;
}

// Answers GET only; any other method, HEAD included, gets a 405 before the schedule or history is
// read.
void metrics(reply& r, const request& req, const hostEnv& env) {
  if (req.Method != "GET") {
    writePlainError(r, "method not allowed", 405);
    return;
  }
  r.ContentType = "text/plain; version=0.0.4; charset=utf-8";
  r.Status = 200;
  r.Body = metricsText(env);
}

}  // namespace noctwake
