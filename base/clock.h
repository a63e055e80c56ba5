// Instants and the timestamp form. The local zone is libc's: TZ when set
// (a name, a POSIX rule or a file; set but empty means UTC), else /etc/localtime.
#ifndef NOCTWAKE_BASE_CLOCK_H_
#define NOCTWAKE_BASE_CLOCK_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace noctwake {

// A point in time with nanosecond resolution and the zone its calendar date
// is read in: the process's local zone, or UTC. int64 nanoseconds since the
// Unix epoch covers the years 1678 to 2262.
struct instant {
  int64_t UnixNano = 0;
  bool Local = false;  // false: UTC
};

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;

// The current time, in the local zone.
instant nowLocal();

// CLOCK_MONOTONIC in nanoseconds: never set, so it moves with time alone.
int64_t steadyNanos();

// Whole seconds since the epoch, rounded down (toward the past).
int64_t unixSeconds(const instant& t);

// RFC 3339 with whole seconds and the numeric offset ("Z" when zero) of the
// zone at that instant: 2026-12-15T07:30:00+08:00. Fractions are dropped.
std::string formatTimestamp(const instant& t);

// The same for any signed 64-bit count of seconds. False when the date is
// outside the years 0000 to 9999, which the form cannot express.
bool formatTimestampSeconds(int64_t unixSeconds, bool local, std::string& out);

// The same into a buffer, for replies built without a string per timestamp:
// the length written, or 0 when the date cannot be expressed.
constexpr std::size_t kTimestampSize = 25;  // 0000-01-01T00:00:00+00:00
std::size_t formatTimestampTo(char (&buf)[kTimestampSize], int64_t unixSeconds, bool local);

// To call once a new zone is in effect (TZ set, then tzset): local
// conversions kept from before no longer hold.
void localZoneChanged();

}  // namespace noctwake

#endif  // NOCTWAKE_BASE_CLOCK_H_
