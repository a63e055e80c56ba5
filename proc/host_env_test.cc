/*
 * Checks how serviceHostEnv turns its two test variables into a time limit and into clocks. Both
 * tests set a variable, build an environment and clear the variable again, because the process
 * environment is shared with whatever test runs next. The clock test also rewrites the file
 * between readings, using one hostEnv throughout.
 */
#include "proc/host_env.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace noctwake {
namespace {

// The shipped limit, and the end-to-end tests' hook that lowers it.
TEST(ServiceHostEnv, ToolTimeLimitAndItsTestHook) {
  const struct {
    const char* value;  // nullptr: unset
    std::chrono::milliseconds want;
  } cases[] = {
      {nullptr, std::chrono::seconds(60)}, {"1500", std::chrono::milliseconds(1500)},
      {"0", std::chrono::seconds(60)},     {"-5", std::chrono::seconds(60)},
      {"", std::chrono::seconds(60)},      {"2s", std::chrono::seconds(60)},
  };
  for (const auto& c : cases) {
    if (c.value) {
      setenv("NOCTWAKE_TEST_TOOL_TIMEOUT_MS", c.value, 1);
    } else {
      unsetenv("NOCTWAKE_TEST_TOOL_TIMEOUT_MS");
    }
    // Built anew for each case, since the variable is read during the call.
    EXPECT_EQ(serviceHostEnv().ToolTimeLimit, c.want) << (c.value ? c.value : "unset");
  }
  unsetenv("NOCTWAKE_TEST_TOOL_TIMEOUT_MS");
  const hostEnv env = serviceHostEnv();
  EXPECT_EQ(env.VarDir, "/qorvix/var");
  EXPECT_EQ(env.RTCWake, "rtcwake");
}

// The end-to-end tests' clock: "<advance> <step>" seconds over the real clocks.
TEST(ServiceHostEnv, TestClockFile) {
  // A writable array, because mkstemp replaces the X's in place with the name it made.
  char path[] = "/tmp/noctwake-clock-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  const struct {
    const char* content;
    int64_t advance, step;
  } cases[] = {
      {"0 0\n", 0, 0},     {"3600 0", 3600, 0}, {"10 -7200\n", 10, -7200}, {"", 0, 0},
      {"5", 0, 0},         {"x 5", 0, 0},       {"5 x", 0, 0},
  };
  setenv("NOCTWAKE_TEST_CLOCK_FILE", path, 1);
  const hostEnv env = serviceHostEnv();
  // Clearing it here does not affect env, whose clock functions hold their own copy of the path.
  unsetenv("NOCTWAKE_TEST_CLOCK_FILE");
  for (const auto& c : cases) {
    FILE* f = fopen(path, "w");
    ASSERT_NE(f, nullptr);
    fputs(c.content, f);
    // Closing flushes the text to the file before the clocks read it.
    fclose(f);
    // The real clocks move on between calls, so each test reading is bracketed by real ones taken
    // before and after. For "10 -7200" the wall clock must lie 7190 s behind them and the steady
    // clock 10 s ahead.
    const int64_t wallBefore = nowLocal().UnixNano, steadyBefore = steadyNanos();
    const int64_t wall = env.Now().UnixNano, steady = env.Steady();
    const int64_t wallAfter = nowLocal().UnixNano, steadyAfter = steadyNanos();
    EXPECT_GE(wall, wallBefore + (c.advance + c.step) * kSecond) << c.content;
    EXPECT_LE(wall, wallAfter + (c.advance + c.step) * kSecond) << c.content;
    EXPECT_GE(steady, steadyBefore + c.advance * kSecond) << c.content;
    EXPECT_LE(steady, steadyAfter + c.advance * kSecond) << c.content;
  }
  unlink(path);
  // Unset, the clocks are the real ones.
  const hostEnv plain = serviceHostEnv();
  const int64_t before = steadyNanos();
  const int64_t steady = plain.Steady();
  EXPECT_GE(steady, before);
  EXPECT_LE(steady, steadyNanos());
}

}  // namespace
}  // namespace noctwake
