#include "proc/host_env.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace noctwake {

hostEnv serviceHostEnv() {
  hostEnv env;
  if (const char* hook = std::getenv("NOCTWAKE_TEST_TOOL_TIMEOUT_MS")) {
    const std::string_view text = hook;
    long long ms = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec == std::errc() && end == text.data() + text.size() && ms > 0) {
      env.ToolTimeLimit = std::chrono::milliseconds(ms);
    }
  }
  return env;
}

}  // namespace noctwake
