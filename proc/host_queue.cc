#include "proc/host_queue.h"

#include <sys/resource.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <optional>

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
// by its own worker before its next wait, so it needs no wake-up.
thread_local const hostQueue* workerOf = nullptr;

}  // namespace

hostQueue::hostQueue() : hostQueue(held{}) { start(); }

hostQueue::hostQueue(held) { sem_init(&wake_, 0, 0); }

void hostQueue::start() {
  std::call_once(started_, [this] { worker_ = std::thread([this] { run(); }); });
}

hostQueue::~hostQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake();
  if (worker_.joinable()) worker_.join();
  sem_destroy(&wake_);
}

void hostQueue::wake() {
  if (workerOf != this) sem_post(&wake_);
}

void hostQueue::post(std::function<void()> op) {
  {
    std::lock_guard lock(mu_);
    ops_.push_back(std::move(op));
  }
  wake();
}

void hostQueue::postAfter(std::chrono::steady_clock::duration delay, std::function<void()> op) {
  {
    std::lock_guard lock(mu_);
    delayed_.push_back(delayed{std::chrono::steady_clock::now() + delay, posted_++, std::move(op)});
  }
  wake();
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
        std::optional<std::chrono::steady_clock::time_point> until;
        // Once closed nothing starts, so a passed deadline must not spin the loop.
        if (!delayed_.empty() && !closed_) {
          until = std::min_element(delayed_.begin(), delayed_.end(), [](const delayed& a, const delayed& b) {
                    return a.At < b.At;
                  })->At;
        }
        lock.unlock();
        // A post made since the unlock has counted up the semaphore: the
        // wait below returns at once, and the loop looks again.
        if (!until) {
          while (sem_wait(&wake_) != 0 && errno == EINTR) {
          }
        } else {
          // steady_clock is CLOCK_MONOTONIC.
          const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until->time_since_epoch()).count();
          const timespec at{static_cast<std::time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
          while (sem_clockwait(&wake_, CLOCK_MONOTONIC, &at) != 0 && errno == EINTR) {
          }
        }
        while (sem_trywait(&wake_) == 0) {
        }
        lock.lock();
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
