#include "proc/host_env.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace noctwake {

std::vector<std::string> parseAllowedHosts(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view name = list.substr(0, comma);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (!name.empty()) out.emplace_back(name);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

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
  if (const char* hosts = std::getenv("NOCTWAKE_ALLOWED_HOSTS")) env.AllowedHosts = parseAllowedHosts(hosts);
  return env;
}

}  // namespace noctwake
