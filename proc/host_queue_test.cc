#include "proc/host_queue.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proc/subprocess.h"

namespace noctwake {
namespace {

// Outside programs started by host operations yield the CPU to serving: they
// run ten steps nicer than the thread that made the queue (at most 19).
TEST(HostQueueTest, ProgramsStartedFromOperationsRunNicer) {
  errno = 0;
  int mine = getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);

  std::promise<runOutcome> result;
  hostQueue q;
  // Field 19 of /proc/PID/stat is the nice value; the command holds no space.
  q.post([&result] {
    result.set_value(runProgram("cut", {"-d", " ", "-f", "19", "/proc/self/stat"}, std::string("/usr/bin:/bin")));
  });
  runOutcome run = result.get_future().get();
  ASSERT_FALSE(run.Err) << run.Err.text();
  EXPECT_EQ(std::string(trimSpace(run.Output)), std::to_string(std::min(mine + 10, 19)));
}

// A delayed operation waits at least its delay, then queues behind what is
// there; shorter delays come first whatever the posting order.
TEST(HostQueueTest, DelayedOperationsRunAfterTheirDelayInDeadlineOrder) {
  using namespace std::chrono_literals;
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<std::chrono::steady_clock::duration> waited;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
  };
  std::promise<void> done, release;
  std::shared_future<void> released = release.get_future().share();
  const auto start = std::chrono::steady_clock::now();
  {
    hostQueue q;
    // The worker is held until everything is posted, so "now" is queued
    // before any delay can have passed, however slow the machine.
    q.post([released] { released.wait(); });
    // The long delay is posted first; the short one overtakes it unless
    // posting took 1.9 s (ten times a stall this must survive).
    q.postAfter(2000ms, [&] {
      note("2000ms");
      waited.push_back(std::chrono::steady_clock::now() - start);
      done.set_value();
    });
    q.postAfter(100ms, [&] {
      note("100ms");
      waited.push_back(std::chrono::steady_clock::now() - start);
    });
    q.post([&] { note("now"); });
    release.set_value();
    done.get_future().wait();
  }
  EXPECT_EQ(order, (std::vector<std::string>{"now", "100ms", "2000ms"}));
  ASSERT_EQ(waited.size(), 2u);
  EXPECT_GE(waited[0], 100ms);
  EXPECT_GE(waited[1], 2000ms);
}

// What an operation posts on its own queue runs without a wake-up: the
// worker looks again before it waits. A chain of delayed re-posts, as the
// tick makes, keeps going, and so does an operation posted while the worker
// sleeps toward the chain's next deadline.
TEST(HostQueueTest, OperationsPostedFromTheQueueItselfRun) {
  using namespace std::chrono_literals;
  std::atomic<int> ticks{0};
  std::promise<void> chained, posted, fromOutside;
  hostQueue q;
  std::function<void()> tick = [&] {
    if (++ticks == 5) {
      chained.set_value();
      return;
    }
    q.postAfter(20ms, tick);
  };
  q.post([&] {
    q.post([&] { posted.set_value(); });
    q.postAfter(10ms, tick);
  });
  ASSERT_EQ(posted.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_EQ(chained.get_future().wait_for(10s), std::future_status::ready);
  q.postAfter(60s, [] {});  // the worker now sleeps toward this one
  std::this_thread::sleep_for(20ms);
  q.post([&] { fromOutside.set_value(); });
  EXPECT_EQ(fromOutside.get_future().wait_for(10s), std::future_status::ready);
}

// Posts from other threads racing the worker's own delayed re-posts: none is
// lost, whichever side of the worker's unlock and wait it lands.
TEST(HostQueueTest, PostsFromManyThreadsRaceTheWorkersOwnChain) {
  using namespace std::chrono_literals;
  constexpr int kThreads = 4;
  constexpr int kPosts = 3000;
  std::atomic<int> ran{0};
  std::atomic<bool> stop{false};
  std::promise<void> all;
  std::function<void()> chain;  // outlives the queue whose worker copies it
  hostQueue q;
  chain = [&] {
    if (!stop) q.postAfter(std::chrono::microseconds(50), chain);
  };
  q.post(chain);
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; t++) {
    posters.emplace_back([&] {
      for (int i = 0; i < kPosts; i++) {
        q.post([&] {
          if (++ran == kThreads * kPosts) all.set_value();
        });
        if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(i % 300));
      }
    });
  }
  for (std::thread& th : posters) th.join();
  EXPECT_EQ(all.get_future().wait_for(10s), std::future_status::ready) << ran << " of " << kThreads * kPosts;
  stop = true;
}

// Ending the process must not wait for a retry that sleeps: what waits for
// its delay is dropped, what is queued still runs.
TEST(HostQueueTest, DestructionDropsWhatWaitsForItsDelay) {
  using namespace std::chrono_literals;
  std::atomic<bool> delayedRan{false}, queuedRan{false};
  std::promise<void> busy, release;
  auto released = release.get_future().share();
  {
    hostQueue q;
    q.postAfter(1h, [&] { delayedRan = true; });
    q.post([&, released] {
      busy.set_value();
      released.wait();
    });
    q.post([&] { queuedRan = true; });
    busy.get_future().wait();
    release.set_value();
  }
  EXPECT_TRUE(queuedRan);
  EXPECT_FALSE(delayedRan);
}

// An orderly stop lets the operation under way end (its file save, its
// outside program) but starts nothing after it, queued or delayed.
TEST(HostQueueTest, FinishCurrentWaitsForTheRunningOperationOnly) {
  using namespace std::chrono_literals;
  std::atomic<bool> runningEnded{false}, queuedRan{false}, delayedRan{false};
  {
    std::promise<void> busy;
    hostQueue q;
    // 2 s: ten times a stall between the operation's start and the stop,
    // which would let the queued one start first.
    q.post([&] {
      busy.set_value();
      std::this_thread::sleep_for(2000ms);
      runningEnded = true;
    });
    q.post([&] { queuedRan = true; });
    q.postAfter(1ms, [&] { delayedRan = true; });
    busy.get_future().wait();
    q.finishCurrent();
    EXPECT_TRUE(runningEnded);
    q.post([&] { queuedRan = true; });
  }
  // The queue's thread has ended: whatever it would have run, it ran.
  EXPECT_FALSE(queuedRan);
  EXPECT_FALSE(delayedRan);
}

// With nothing under way it returns at once.
TEST(HostQueueTest, FinishCurrentOnAnIdleQueueReturns) {
  std::atomic<bool> ran{false};
  {
    hostQueue q;
    q.finishCurrent();
    q.post([&] { ran = true; });
    q.finishCurrent();
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace noctwake
