#include "base/clock.h"

#include <time.h>

#include <array>
#include <atomic>
#include <cstdint>

namespace noctwake {

namespace {

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z. Values further out than any
// zone offset can reach are rejected before libc sees them.
constexpr int64_t kFirstSecond = -62167219200;
constexpr int64_t kLastSecond = 253402300799;
constexpr int64_t kOffsetMargin = 7 * 86400;

// localtime_r need not read TZ itself; do it once for the process.
void initZone() {
  static const bool done = (tzset(), true);
  (void)done;
}

// glibc's localtime_r takes one process-wide lock, and past the zone file's
// last transition parses the zone's rule text under it, at every call; a
// status report converts the same few instants (the alarm, the power-off,
// this second) at every request. Each thread keeps its last conversions
// until the zone in effect changes. The count moves only after the new zone
// is in effect and is read before a conversion, so a conversion is never
// kept under a count newer than its zone.
std::atomic<uint64_t> zoneChanges{0};

struct localConversion {
  int64_t Secs = 0;
  uint64_t Zone = ~uint64_t{0};
  tm Parts{};
};

bool localParts(time_t secs, tm& out) {
  thread_local std::array<localConversion, 4> kept;
  thread_local unsigned nextSlot = 0;
  const uint64_t zone = zoneChanges.load(std::memory_order_acquire);
  for (const localConversion& c : kept) {
    if (c.Secs == secs && c.Zone == zone) {
      out = c.Parts;
      return true;
    }
  }
  initZone();
  if (localtime_r(&secs, &out) == nullptr) return false;
  kept[nextSlot] = {secs, zone, out};
  nextSlot = (nextSlot + 1) % kept.size();
  return true;
}

// Writes v (0 <= v < 10^width) as exactly `width` decimal digits.
char* putDigits(char* p, int v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

}  // namespace

void localZoneChanged() { zoneChanges.fetch_add(1, std::memory_order_release); }

instant nowLocal() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return instant{static_cast<int64_t>(ts.tv_sec) * kSecond + ts.tv_nsec, true};
}

int64_t steadyNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

int64_t unixSeconds(const instant& t) {
  int64_t s = t.UnixNano / kSecond;
  if (t.UnixNano % kSecond < 0) --s;
  return s;
}

std::string formatTimestamp(const instant& t) {
  // Instants span 1677 to 2262, so this always succeeds.
  std::string out;
  formatTimestampSeconds(unixSeconds(t), t.Local, out);
  return out;
}

bool formatTimestampSeconds(int64_t unixSeconds, bool local, std::string& out) {
  char buf[kTimestampSize];
  const std::size_t n = formatTimestampTo(buf, unixSeconds, local);
  if (n == 0) return false;
  out.assign(buf, n);
  return true;
}

std::size_t formatTimestampTo(char (&buf)[kTimestampSize], int64_t unixSeconds, bool local) {
  if (unixSeconds < kFirstSecond - kOffsetMargin || unixSeconds > kLastSecond + kOffsetMargin) {
    return 0;
  }
  time_t secs = static_cast<time_t>(unixSeconds);
  tm parts{};
  long offset = 0;
  if (local) {
    if (!localParts(secs, parts)) return 0;
    offset = parts.tm_gmtoff;
  } else if (gmtime_r(&secs, &parts) == nullptr) {
    return 0;
  }
  // Widened: tm_year + 1900 overflows int for extreme years.
  const int64_t year = int64_t{parts.tm_year} + 1900;
  if (year < 0 || year > 9999) return 0;

  // Numeric offsets have no seconds (local mean time before about 1900 has
  // them): the minutes are cut toward zero, as the offset's hours and
  // minutes read on their own. A sub-minute offset thus reads +00:00, never
  // Z and never -00:00 (which means "offset unknown").
  const long offsetMinutes = offset / 60;
  const long absMinutes = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  if (absMinutes >= 100 * 60) return 0;

  char* p = buf;
  p = putDigits(p, static_cast<int>(year), 4);
  *p++ = '-';
  p = putDigits(p, parts.tm_mon + 1, 2);
  *p++ = '-';
  p = putDigits(p, parts.tm_mday, 2);
  *p++ = 'T';
  p = putDigits(p, parts.tm_hour, 2);
  *p++ = ':';
  p = putDigits(p, parts.tm_min, 2);
  *p++ = ':';
  p = putDigits(p, parts.tm_sec, 2);
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    *p++ = offsetMinutes < 0 ? '-' : '+';
    p = putDigits(p, static_cast<int>(absMinutes / 60), 2);
    *p++ = ':';
    p = putDigits(p, static_cast<int>(absMinutes % 60), 2);
  }
  return static_cast<std::size_t>(p - buf);
}

}  // namespace noctwake
