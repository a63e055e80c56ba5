// Clock texts through parseClock, and the next events for them at any
// instant. Input: eight bytes of now (nanoseconds, little-endian), then the
// wake text, a line feed and the off text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "schedule/clock_text.h"

namespace noctwake {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// The accepted grammar on its own: H:MM or HH:MM, hour 0-23, minute 0-59.
bool grammar(std::string_view t, int64_t& offset) {
  size_t colon = t.size() == 4 ? 1 : t.size() == 5 ? 2 : 0;
  if (colon == 0 || t[colon] != ':') return false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i != colon && !digit(t[i])) return false;
  }
  int hour = colon == 1 ? t[0] - '0' : (t[0] - '0') * 10 + (t[1] - '0');
  int minute = (t[colon + 1] - '0') * 10 + (t[colon + 2] - '0');
  if (hour > 23 || minute > 59) return false;
  offset = hour * kHour + minute * kMinute;
  return true;
}

int64_t checkClock(std::string_view text) {
  auto [offset, err] = parseClock(text, "开机时间");
  int64_t want = 0;
  bool ok = grammar(text, want);
  FUZZ_CHECK(ok == !err, "parseClock(\"%.*s\") %s", static_cast<int>(text.size()), text.data(),
             err ? "refused" : "accepted");
  if (err) {
    FUZZ_CHECK(offset == 0 && err.text() == "开机时间必须是 HH:MM 格式" && !err.cause(), "failure %s",
               err.text().c_str());
    return 0;
  }
  FUZZ_CHECK(offset == want && offset >= 0 && offset < kDay && offset % kMinute == 0, "offset %lld",
             static_cast<long long>(offset));
  // The offset written back as HH:MM reads as itself.
  char again[8];
  std::snprintf(again, sizeof again, "%02d:%02d", static_cast<int>(offset / kHour),
                static_cast<int>(offset % kHour / kMinute));
  auto back = parseClock(again, "关机时间");
  FUZZ_CHECK(!back.err && back.value == offset, "%s does not read back", again);
  return offset;
}

// A next occurrence in UTC, where every day has 24 hours: midnight plus the
// offset if that is later than now plus the lead time, else a day later.
void checkNext(const instant& at, const instant& now, int64_t offset) {
  FUZZ_CHECK(!at.Local, "zone changed");
  // Far from the int64 limits, where the sums saturate.
  constexpr int64_t kMargin = 3 * kDay;
  if (now.UnixNano > std::numeric_limits<int64_t>::max() - kMargin ||
      now.UnixNano < std::numeric_limits<int64_t>::min() + kMargin) {
    return;
  }
  int64_t midnight = now.UnixNano / kDay * kDay;
  if (midnight > now.UnixNano) midnight -= kDay;
  int64_t want = midnight + offset;
  if (want <= now.UnixNano + kLeadTime) want += kDay;
  FUZZ_CHECK(at.UnixNano == want, "at %lld for now %lld, want %lld", static_cast<long long>(at.UnixNano),
             static_cast<long long>(now.UnixNano), static_cast<long long>(want));
}

}  // namespace
}  // namespace noctwake

// A zone with summer time, so the local reading meets its changes.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "Europe/London", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace noctwake;
  if (size < 8) return 0;
  instant now;
  std::memcpy(&now.UnixNano, data, 8);
  std::string_view rest = asText(data + 8, size - 8);
  size_t nl = rest.find('\n');
  dailySchedule s;
  s.WakeTime = std::string(rest.substr(0, nl));
  s.OffTime = nl == std::string_view::npos ? std::string() : std::string(rest.substr(nl + 1));

  int64_t wake = checkClock(s.WakeTime);
  int64_t off = checkClock(s.OffTime);
  events utc = nextEvents(s, now);
  checkNext(utc.OffAt, now, off);
  // The wake follows the power-off: the first wake time after the off instant.
  checkNext(utc.WakeAt, utc.OffAt, wake);

  now.Local = true;
  events local = nextEvents(s, now);
  FUZZ_CHECK(local.WakeAt.Local && local.OffAt.Local, "zone lost");
  for (const instant& at : {local.WakeAt, local.OffAt}) {
    FUZZ_CHECK(at.UnixNano > now.UnixNano || now.UnixNano > std::numeric_limits<int64_t>::max() - 3 * kDay,
               "local: at %lld is not after now %lld", static_cast<long long>(at.UnixNano),
               static_cast<long long>(now.UnixNano));
  }
  FUZZ_CHECK(local.WakeAt.UnixNano > local.OffAt.UnixNano ||
                 now.UnixNano > std::numeric_limits<int64_t>::max() - 3 * kDay,
             "local: wake %lld is not after off %lld", static_cast<long long>(local.WakeAt.UnixNano),
             static_cast<long long>(local.OffAt.UnixNano));
  return 0;
}
