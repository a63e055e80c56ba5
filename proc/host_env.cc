/*
 * Builds the service's hostEnv from its defaults and three environment variables. serviceHostEnv
 * reads the variables at each call and hands their values to the parsers here. The clock file is
 * different: useTestClock installs two functions that read it again at every clock reading, so its
 * content can change while the service runs.
 */
#include "proc/host_env.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "base/read_file.h"

namespace noctwake {

namespace {

// "<advance> <step>" in whole seconds; anything else reads as zeros.
void readTestClock(const std::string& path, int64_t& advance, int64_t& step) {
  // Zeroed first and assigned only once both numbers parse, so "5 x" gives 0 0, not 5 0.
  advance = step = 0;
  auto [text, err] = readFile(path);
  if (err) return;
  long long a = 0, s = 0;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  auto first = std::from_chars(p, end, a);
  // from_chars skips no blanks: exactly one space must separate the numbers. What follows the
  // second, such as a newline, is ignored.
  if (first.ec != std::errc() || first.ptr == end || *first.ptr != ' ') return;
  auto second = std::from_chars(first.ptr + 1, end, s);
  if (second.ec != std::errc()) return;
  advance = a;
  step = s;
}

}  // namespace

void useTestClock(hostEnv& env, std::string path) {
  env.Now = [path] {
    int64_t advance, step;
    readTestClock(path, advance, step);
    instant t = nowLocal();
    t.UnixNano += (advance + step) * kSecond;
    return t;
  };
  env.Steady = [path] {
    int64_t advance, step;
    readTestClock(path, advance, step);
    return steadyNanos() + advance * kSecond;
  };
}

std::vector<std::string> parseAllowedHosts(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view name = list.substr(0, comma);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    // Empty names are dropped: "a, ,b" gives a and b. Duplicates stay.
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
    // The whole text must be a positive number: "2s" stops before the s and leaves the default
    // limit.
    if (ec == std::errc() && end == text.data() + text.size() && ms > 0) {
      env.ToolTimeLimit = std::chrono::milliseconds(ms);
    }
  }
  if (const char* clock = std::getenv("NOCTWAKE_TEST_CLOCK_FILE"); clock && *clock) {
    useTestClock(env, clock);
  }
  if (const char* hosts = std::getenv("NOCTWAKE_ALLOWED_HOSTS")) env.AllowedHosts = parseAllowedHosts(hosts);
  return env;
}

}  // namespace noctwake
