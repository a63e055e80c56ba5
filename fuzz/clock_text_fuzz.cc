// Clock texts through parseClock, and the next events for them at any
// instant, in zones with every kind of change, against a brute-force
// reference that walks the C library's local time minute by minute.
// Input: eight bytes of now (nanoseconds, little-endian), one byte choosing
// the zone, one byte each of off days and wake days, then the wake text, a
// line feed and the off text.
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "base/clock.h"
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

// Zones with changes forward and back, by half an hour, at midnight, of a
// whole day, with offsets in odd seconds long ago, and none.
const char* const kZones[] = {
    "Europe/London",   "Europe/Berlin",    "America/New_York", "Australia/Lord_Howe",
    "America/St_Johns", "America/Havana",  "America/Santiago", "Pacific/Apia",
    "UTC",              "Africa/Monrovia", "Antarctica/Troll", "Asia/Tehran",
    "Pacific/Kiritimati", "Europe/Moscow", "Asia/Kolkata",     "America/Sao_Paulo",
};

// The local wall clock at t, as seconds since the epoch.
int64_t wallAt(int64_t t, bool local) {
  if (!local) return t;
  const time_t secs = static_cast<time_t>(t);
  tm parts{};
  localtime_r(&secs, &parts);
  return t + parts.tm_gmtoff;
}

// The first instant at which the wall clock shows the date's `minutes` or
// later, found by walking minute by minute from well before, then second by
// second through the last minute.
int64_t referenceOccurrence(const tm& date, int64_t minutes, bool local) {
  tm at = date;
  at.tm_hour = 0;
  at.tm_min = 0;
  at.tm_sec = 0;
  const int64_t wall = static_cast<int64_t>(timegm(&at)) + minutes * 60;
  int64_t t = wall - 27 * 3600;
  while (wallAt(t, local) < wall) t += 60;
  int64_t first = t - 59;
  while (wallAt(first, local) < wall) ++first;
  return first;
}

// The date after `date` (fields as gmtime gives them, weekday included).
tm nextDate(const tm& date) {
  tm next = date;
  next.tm_hour = 12;
  next.tm_mday += 1;
  const time_t noon = timegm(&next);
  gmtime_r(&noon, &next);
  return next;
}

bool listed(uint8_t days, const tm& date) { return (days >> ((date.tm_wday + 6) % 7)) & 1; }

// The next occurrence by the rule, with dates and weekdays as the C library
// reads them: after's own date when listed and more than 30 s ahead, else the
// next listed date.
int64_t referenceNext(int64_t offset, const instant& after, uint8_t days) {
  if ((days & 0x7F) == 0) days = 0x7F;
  const time_t secs = static_cast<time_t>(unixSeconds(after));
  tm date{};
  if (after.Local) {
    localtime_r(&secs, &date);
  } else {
    gmtime_r(&secs, &date);
  }
  const int64_t minutes = offset / kMinute;
  if (listed(days, date)) {
    const int64_t at = referenceOccurrence(date, minutes, after.Local) * kSecond;
    if (at > after.UnixNano + kLeadTime) return at;
  }
  do {
    date = nextDate(date);
  } while (!listed(days, date));
  return referenceOccurrence(date, minutes, after.Local) * kSecond;
}

void checkEvents(const dailySchedule& s, const instant& now, int64_t wake, int64_t off, const char* zone) {
  const events got = nextEvents(s, now);
  FUZZ_CHECK(got.OffAt.Local == now.Local && got.WakeAt.Local == now.Local, "zone changed");
  const int64_t wantOff = referenceNext(off, now, s.OffDays);
  FUZZ_CHECK(got.OffAt.UnixNano == wantOff, "%s local=%d now %lld off %lld: got %lld, want %lld", zone,
             now.Local, static_cast<long long>(now.UnixNano), static_cast<long long>(off / kMinute),
             static_cast<long long>(got.OffAt.UnixNano), static_cast<long long>(wantOff));
  const int64_t wantWake = referenceNext(wake, got.OffAt, s.WakeDays);
  FUZZ_CHECK(got.WakeAt.UnixNano == wantWake, "%s local=%d off at %lld wake %lld: got %lld, want %lld", zone,
             now.Local, static_cast<long long>(got.OffAt.UnixNano), static_cast<long long>(wake / kMinute),
             static_cast<long long>(got.WakeAt.UnixNano), static_cast<long long>(wantWake));
  // Nothing comes before the lead time, and the wake follows the power-off.
  FUZZ_CHECK(got.OffAt.UnixNano > now.UnixNano && got.WakeAt.UnixNano > got.OffAt.UnixNano,
             "%s: events out of order", zone);
}

}  // namespace
}  // namespace noctwake

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace noctwake;
  if (size < 11) return 0;
  instant now;
  std::memcpy(&now.UnixNano, data, 8);
  const char* zone = kZones[data[8] % (sizeof kZones / sizeof kZones[0])];
  std::string_view rest = asText(data + 11, size - 11);
  size_t nl = rest.find('\n');
  dailySchedule s;
  s.WakeTime = std::string(rest.substr(0, nl));
  s.OffTime = nl == std::string_view::npos ? std::string() : std::string(rest.substr(nl + 1));
  s.OffDays = data[9];
  s.WakeDays = data[10];

  int64_t wake = checkClock(s.WakeTime);
  int64_t off = checkClock(s.OffTime);
  // The reference's sums need room: years 1900 to 2200.
  constexpr int64_t kFrom = -2208988800LL * kSecond, kTo = 7258118400LL * kSecond;
  if (now.UnixNano < kFrom || now.UnixNano > kTo) {
    nextEvents(s, now);  // only that it ends, without a sanitizer finding
    return 0;
  }
  setenv("TZ", zone, 1);
  tzset();
  localZoneChanged();
  checkEvents(s, now, wake, off, zone);
  now.Local = true;
  checkEvents(s, now, wake, off, zone);
  return 0;
}
