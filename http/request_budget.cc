/*
 * Counts request memory against a shared limit without a lock; grants take whole steps as their
 * connection grows and return everything on reset.
 */
#include "http/request_budget.h"

namespace noctwake {

namespace {

constexpr std::size_t kStep = 64 << 10;

}  // namespace

bool requestBudget::take(std::size_t n) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Neither side can wrap in this order. A failed exchange reloads used, and the test runs
    // again.
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

requestBudget& serverRequestBudget() {
  static requestBudget budget(kRequestBudget);
  return budget;
}

bool requestGrant::allow(std::size_t& part, std::size_t bytes) {
  if (bytes <= part) return true;
  // For 10000 bytes on an empty grant, need is 10000 - 8192 = 1808, rounded up to one step of
  // 65536.
  const std::size_t total = buffer_ + text_ - part + bytes;
  const std::size_t need = total > kFreeRequestBytes ? total - kFreeRequestBytes : 0;
  if (need > held_) {
    const std::size_t more = (need - held_ + kStep - 1) / kStep * kStep;
    if (!budget_.take(more)) return false;
    held_ += more;
  }
  part = bytes;
  return true;
}

void requestGrant::reset() {
  if (held_ > 0) budget_.give(held_);
  held_ = 0;
  buffer_ = 0;
  text_ = 0;
}

}  // namespace noctwake
