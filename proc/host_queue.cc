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

// The queue whose worker this thread is: what an operation posts is seen
// by its own worker before the next wait, so waking it would only cost a
// futex call (the tick's re-posting, every ten seconds).
thread_local const hostQueue* workerOf = nullptr;

}  // namespace

hostQueue::hostQueue() { start(); }

hostQueue::hostQueue(held) {}

void hostQueue::start() {
  std::call_once(started_, [this] { worker_ = std::thread([this] { run(); }); });
}

hostQueue::~hostQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  if (worker_.joinable()) worker_.join();
}

void hostQueue::post(std::function<void()> op) {
  {
    std::lock_guard lock(mu_);
    ops_.push_back(std::move(op));
  }
  if (workerOf != this) cv_.notify_one();
}

void hostQueue::postAfter(std::chrono::steady_clock::duration delay, std::function<void()> op) {
  {
    std::lock_guard lock(mu_);
    delayed_.push_back(delayed{std::chrono::steady_clock::now() + delay, posted_++, std::move(op)});
  }
  if (workerOf != this) cv_.notify_one();
}

void hostQueue::queueDue() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<delayed> due;
  for (auto it = delayed_.begin(); it != delayed_.end();) {
    if (it->At <= now) {
      due.push_back(std::move(*it));
      it = delayed_.erase(it);
    } else {
      ++it;
    }
  }
  std::sort(due.begin(), due.end(), [](const delayed& a, const delayed& b) {
    return a.At != b.At ? a.At < b.At : a.Order < b.Order;
  });
  for (delayed& d : due) ops_.push_back(std::move(d.Op));
}

void hostQueue::run() {
  lowerPriority();
  workerOf = this;
  for (;;) {
    std::function<void()> op;
    {
      std::unique_lock lock(mu_);
      for (;;) {
        if (!stopping_ && !closed_) queueDue();
        if (!closed_ && !ops_.empty()) break;
        if (stopping_) return;
        if (delayed_.empty()) {
          cv_.wait(lock);
        } else {
          auto next = std::min_element(delayed_.begin(), delayed_.end(),
                                       [](const delayed& a, const delayed& b) { return a.At < b.At; });
          cv_.wait_until(lock, next->At);
        }
      }
      op = std::move(ops_.front());
      ops_.pop_front();
      running_ = true;
    }
    op();
    op = nullptr;  // what the operation holds goes with it, before anyone is told
    {
      std::lock_guard lock(mu_);
      running_ = false;
    }
    idle_.notify_all();
  }
}

void hostQueue::finishCurrent() {
  std::unique_lock lock(mu_);
  closed_ = true;
  idle_.wait(lock, [this] { return !running_; });
}

}  // namespace noctwake
