#include "proc/host_queue.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <string>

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

}  // namespace
}  // namespace noctwake
