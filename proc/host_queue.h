// Host operations (anything that changes the host's shutdown plan, its RTC
// alarms or the schedule file) run one at a time in arrival order on a thread
// of their own, so a slow outside program never stalls the HTTP threads.
#ifndef NOCTWAKE_PROC_HOST_QUEUE_H_
#define NOCTWAKE_PROC_HOST_QUEUE_H_

#include <semaphore.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace noctwake {

class hostQueue {
 public:
  hostQueue();
  // Holds what is posted until start(): the service's start-up queues the
  // restore before the listener exists and lets it run once it does.
  struct held {};
  explicit hostQueue(held);
  // Runs what is queued, then joins; what waits for its delay never runs.
  ~hostQueue();
  hostQueue(const hostQueue&) = delete;
  hostQueue& operator=(const hostQueue&) = delete;

  // Starts running what is queued, once; the plain constructor starts at once.
  void start();

  void post(std::function<void()> op);
  // Queues op once the delay has passed, behind what is queued by then.
  void postAfter(std::chrono::steady_clock::duration delay, std::function<void()> op);
  // For an orderly stop: no further operation starts, and this returns once
  // the one running, if any, has returned.
  void finishCurrent();

 private:
  struct delayed {
    std::chrono::steady_clock::time_point At;
    std::uint64_t Order;  // equal deadlines keep their posting order
    std::function<void()> Op;
  };
  void run();
  void queueDue();  // with mu_ held
  void wake();
  std::mutex mu_;
  // Counts the posts the worker has not yet looked at. A semaphore, not a
  // condition variable: glibc's condition variable re-takes the mutex as
  // contended after every wait, so each ten-second tick cost a second futex call.
  sem_t wake_;
  std::deque<std::function<void()>> ops_;
  std::vector<delayed> delayed_;  // a retry or two at most: a plain list
  std::uint64_t posted_ = 0;
  bool stopping_ = false;
  bool closed_ = false;   // finishCurrent: nothing more starts
  bool running_ = false;  // an operation is under way
  std::condition_variable idle_;
  std::once_flag started_;
  std::thread worker_;
};

}  // namespace noctwake

#endif  // NOCTWAKE_PROC_HOST_QUEUE_H_
