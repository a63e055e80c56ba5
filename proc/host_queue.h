// Host operations (anything that changes the host's shutdown plan, its RTC
// alarms or the schedule file) run one at a time in arrival order on a thread
// of their own, so a slow outside program never stalls the HTTP threads.
#ifndef NOCTWAKE_PROC_HOST_QUEUE_H_
#define NOCTWAKE_PROC_HOST_QUEUE_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace noctwake {

class hostQueue {
 public:
  hostQueue();
  ~hostQueue();  // runs what is queued, then joins
  hostQueue(const hostQueue&) = delete;
  hostQueue& operator=(const hostQueue&) = delete;

  void post(std::function<void()> op);

 private:
  void run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> ops_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace noctwake

#endif  // NOCTWAKE_PROC_HOST_QUEUE_H_
