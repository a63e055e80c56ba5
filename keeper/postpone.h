// Postponing the power-off while the host is in use. Two minutes before the
// pending power-off the owner's rule ("whenBusy") is checked; when something
// is in use, the power-off moves 15 minutes later with the same shutdown
// steps, and is checked again two minutes before the new time. The last move
// leaves the new off instant at least 30 minutes before the armed wake; when
// the next one would not, tonight's power-off is cancelled and the host stays
// up; the keeper arms the next night once the off instant is 5 minutes past.
// Only a power-off this service armed, still pending and with its wake, is
// moved.
#ifndef NOCTWAKE_KEEPER_POSTPONE_H_
#define NOCTWAKE_KEEPER_POSTPONE_H_

#include <cstdint>
#include <functional>

#include "base/clock.h"
#include "keeper/cycle.h"
#include "proc/host_queue.h"

namespace noctwake {

constexpr int64_t kBusyCheckLead = 2 * kMinute;
constexpr int64_t kPostponeStep = 15 * kMinute;
constexpr int64_t kPostponeMargin = 30 * kMinute;

class postponer {
 public:
  explicit postponer(cycle& c) : cycle_(c) {}

  // One look; checks once per pending power-off when it is due. Run it on
  // the thread of host operations.
  void tick();

 private:
  cycle& cycle_;
  uint64_t checked_ = 0;  // the pending power-off (its generation) last checked
};

// The postponer's look, for startTicks; it lives until the process ends.
std::function<void()> postponerLook(cycle& c);

}  // namespace noctwake

#endif  // NOCTWAKE_KEEPER_POSTPONE_H_
