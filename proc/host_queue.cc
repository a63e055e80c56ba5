#include "proc/host_queue.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

namespace noctwake {

namespace {

// Host operations and the programs they start (which inherit the value) run
// this much nicer than the service: where the service has one CPU, the
// restore at start-up or a submission's programs then get about a tenth of
// it while requests are waiting, not half.
constexpr int kHostNice = 10;

// On Linux the nice value belongs to the thread: who 0 is the calling one.
// Raising it needs no privilege; a failure leaves the thread as it was.
void lowerPriority() {
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, 0);
  if (errno != 0) return;
  setpriority(PRIO_PROCESS, 0, std::min(nice + kHostNice, 19));
}

}  // namespace

hostQueue::hostQueue() : worker_([this] { run(); }) {}

hostQueue::~hostQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  worker_.join();
}

void hostQueue::post(std::function<void()> op) {
  {
    std::lock_guard lock(mu_);
    ops_.push_back(std::move(op));
  }
  cv_.notify_one();
}

void hostQueue::run() {
  lowerPriority();
  for (;;) {
    std::function<void()> op;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !ops_.empty(); });
      if (ops_.empty()) return;
      op = std::move(ops_.front());
      ops_.pop_front();
    }
    op();
  }
}

}  // namespace noctwake
