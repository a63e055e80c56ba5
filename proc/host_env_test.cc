#include "proc/host_env.h"

#include <stdlib.h>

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
    EXPECT_EQ(serviceHostEnv().ToolTimeLimit, c.want) << (c.value ? c.value : "unset");
  }
  unsetenv("NOCTWAKE_TEST_TOOL_TIMEOUT_MS");
  const hostEnv env = serviceHostEnv();
  EXPECT_EQ(env.VarDir, "/qorvix/var");
  EXPECT_EQ(env.RTCWake, "rtcwake");
}

}  // namespace
}  // namespace noctwake
