// RTC names through wakeAlarmPath: only "rtc" and a signed decimal within
// int64 passes the name check, and a name that passes names an entry of the
// device folder and nothing outside it.
#include <sys/stat.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "power/rtc.h"

namespace noctwake {
namespace {

bool validName(std::string_view name) {
  if (name.substr(0, 3) != "rtc") return false;
  std::string_view n = name.substr(3);
  std::string number;
  if (!n.empty() && (n[0] == '+' || n[0] == '-')) {
    if (n[0] == '-') number = "-";  // from_chars takes "-" only
    n.remove_prefix(1);
  }
  if (n.empty()) return false;
  for (char c : n) {
    if (c < '0' || c > '9') return false;
  }
  number += n;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  return ec == std::errc() && end == number.data() + number.size();
}

}  // namespace
}  // namespace noctwake

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace noctwake;
  const hostEnv& env = fuzzEnv().Env;
  std::string_view name = asText(data, size);
  auto [path, err] = wakeAlarmPath(env, name);

  bool valid = validName(name);
  if (!valid) {
    FUZZ_CHECK(err && err.text() == "RTC 名称不合法" && path.empty(), "name accepted or other error: %s",
               err.text().c_str());
    return 0;
  }
  std::string want = env.DevDir + "/" + std::string(name);
  struct stat st;
  if (::stat(want.c_str(), &st) != 0) {
    FUZZ_CHECK(err && err.text() == "RTC " + std::string(name) + " 不支持 wakealarm" && path.empty(),
               "missing device: %s", err.text().c_str());
    return 0;
  }
  FUZZ_CHECK(!err && path == want, "device %s: %s", want.c_str(), err.text().c_str());
  return 0;
}
