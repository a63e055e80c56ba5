// A wakealarm file's bytes through liveAlarm: it never fails and always gives
// one of three shapes; a decimal count of seconds reads as its own instant,
// and any other text that is not blank as unreadable, with the message.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "service/api.h"

namespace noctwake {
namespace {

constexpr int64_t kFirstSecond = -62167219200;  // 0000-01-01T00:00:00Z
constexpr int64_t kLastSecond = 253402300799;   // 9999-12-31T23:59:59Z

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int number(std::string_view s) {
  int v = -1;
  for (char c : s) FUZZ_CHECK(c >= '0' && c <= '9', "digit expected in %.*s", static_cast<int>(s.size()), s.data());
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Unix seconds of "YYYY-MM-DDTHH:MM:SSZ", the only form in UTC.
int64_t readTimestamp(std::string_view t) {
  FUZZ_CHECK(t.size() == 20 && t[4] == '-' && t[7] == '-' && t[10] == 'T' && t[13] == ':' && t[16] == ':' &&
                 t[19] == 'Z',
             "timestamp %.*s", static_cast<int>(t.size()), t.data());
  int64_t days = daysFromCivil(number(t.substr(0, 4)), number(t.substr(5, 2)), number(t.substr(8, 2)));
  return days * 86400 + number(t.substr(11, 2)) * 3600 + number(t.substr(14, 2)) * 60 + number(t.substr(17, 2));
}

// Unicode's White_Space characters, which the file's text is trimmed of.
bool whiteSpace(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text cut into units: each well-formed UTF-8 sequence with its code
// point, each other byte alone (as kNotAChar, never a space).
constexpr uint32_t kNotAChar = 0xFFFFFFFF;
struct unit {
  size_t At, Size;
  uint32_t Char;
};
std::vector<unit> units(std::string_view s) {
  std::vector<unit> out;
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8Length(s.substr(i));
    if (n == 0) {
      out.push_back({i, 1, kNotAChar});
      ++i;
      continue;
    }
    const auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
    uint32_t c = n == 1 ? b(0) : n == 2 ? b(0) & 0x1F : n == 3 ? b(0) & 0x0F : b(0) & 0x07;
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (b(k) & 0x3F);
    out.push_back({i, n, c});
    i += n;
  }
  return out;
}

// s without the white space at either end.
std::string_view trimmed(std::string_view s) {
  const std::vector<unit> u = units(s);
  size_t first = 0, last = u.size();
  while (first < last && whiteSpace(u[first].Char)) ++first;
  while (last > first && whiteSpace(u[last - 1].Char)) --last;
  if (first == last) return {};
  return s.substr(u[first].At, u[last - 1].At + u[last - 1].Size - u[first].At);
}

}  // namespace
}  // namespace noctwake

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace noctwake;
  const hostEnv& env = fuzzEnv().Env;
  std::string_view input = asText(data, size);
  writeFuzzFile(env.RTCClassDir + "/rtc0/wakealarm", input);
  liveStatus l = liveAlarm(env, dailySchedule{"rtc0", "07:00", "23:00", true});

  bool nothing = !l.AlarmSet && l.AlarmAt.empty() && l.Message.empty();
  bool set = l.AlarmSet && !l.AlarmAt.empty() && l.Message.empty();
  bool message = !l.AlarmSet && l.AlarmAt.empty() && !l.Message.empty();
  FUZZ_CHECK(nothing || set || message, "shape %d \"%s\" \"%s\"", l.AlarmSet, l.AlarmAt.c_str(), l.Message.c_str());
  if (message) FUZZ_CHECK(l.Message == "RTC 闹钟状态解析失败", "message %s", l.Message.c_str());
  FUZZ_CHECK(nlohmann::json::accept(toJSON(l)), "invalid JSON %s", toJSON(l).c_str());

  // Decimal seconds with white space around: set exactly when the year
  // fits. Any other text reads as unreadable, with the message.
  std::string_view t = trimmed(input);
  if (t.empty()) {
    FUZZ_CHECK(nothing, "an empty file reads as an alarm");
    return 0;
  }
  std::string_view digits = t[0] == '+' || t[0] == '-' ? t.substr(1) : t;
  bool decimal = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  int64_t secs = 0;
  std::string signless(t[0] == '+' ? t.substr(1) : t);
  auto [end, ec] = std::from_chars(signless.data(), signless.data() + signless.size(), secs);
  if (decimal && ec == std::errc() && end == signless.data() + signless.size()) {
    bool inRange = secs >= kFirstSecond && secs <= kLastSecond;
    FUZZ_CHECK(set == inRange, "%lld seconds: shape %d", static_cast<long long>(secs), l.AlarmSet);
    if (set) FUZZ_CHECK(readTimestamp(l.AlarmAt) == secs, "%lld read as %s", static_cast<long long>(secs),
                        l.AlarmAt.c_str());
  } else if (decimal) {
    FUZZ_CHECK(message, "a number beyond int64 read as an alarm");
  } else {
    FUZZ_CHECK(message, "text that is no decimal number read as shape %d \"%s\"", l.AlarmSet, l.AlarmAt.c_str());
  }
  return 0;
}
