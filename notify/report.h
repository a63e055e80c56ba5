// What the log and the owner's notifications say when a history event is
// recorded: one log line per arming, power-off, postponement and wake
// outcome, and a notice for what went wrong or changed the night.
#ifndef NOCTWAKE_NOTIFY_REPORT_H_
#define NOCTWAKE_NOTIFY_REPORT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace noctwake {

struct eventReport {
  // A log line; empty when the event logs its own (failures, a cancelled
  // power-off while in use) or says nothing worth a line.
  std::string Log;
  // A notification: its kind ("armFailed", "notOff", "lateWake",
  // "missedWake", "postponed"), title and message; Kind empty for none.
  std::string Kind;
  std::string Title;
  std::string Message;
  int Priority = 3;  // 3 normal, 4 high (ntfy's and Gotify's scales agree there)
};

// How long before the power-off the optional notice of it comes.
constexpr int64_t kPowerOffNotice = 10 * 60;

// The notice "powerOffSoon" for the armed off instant (Unix seconds; 0: none)
// once it is kPowerOffNotice or less ahead, at most once per off instant:
// `told` keeps the last one told. Kind empty when there is nothing to tell.
eventReport powerOffSoon(int64_t offAt, int64_t nowSeconds, int64_t& told);

// The report of `event`, recorded after the history lines `before`.
eventReport reportEvent(std::string_view event, const std::vector<std::string>& before, int64_t nowSeconds);

}  // namespace noctwake

#endif  // NOCTWAKE_NOTIFY_REPORT_H_
