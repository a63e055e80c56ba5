/*
 * Runs posted operations one at a time, in posting order, on a single worker thread that sleeps
 * while the queue is empty.
 */
#include "base/host_queue.h"

namespace noctwake {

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
  for (;;) {
    std::function<void()> op;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !ops_.empty(); });
      // Empty here means stopping, so operations still queued at destruction run before the join
      // returns.
      if (ops_.empty()) return;
      op = std::move(ops_.front());
      ops_.pop_front();
    }
    op();
  }
}

}  // namespace noctwake
