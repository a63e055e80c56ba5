// The host's small files, each read by one parser here that every reader
// uses: the status, the check, the journal and the restore agree on what a
// file says because they share its reading. The parsers take the bytes and
// never fail; what a file cannot tell comes back as "not stated".
#ifndef NOCTWAKE_HOSTFILE_HOST_FILES_H_
#define NOCTWAKE_HOSTFILE_HOST_FILES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace noctwake {

// A signed 64-bit decimal: an optional sign, then decimal digits only.
bool parseInt64(std::string_view s, int64_t& out);

// /etc/adjtime's third line says how the RTC keeps time. Read as rtcwake
// reads it, since rtcwake is what sets the alarm: the line as it stands
// (nothing trimmed) beginning with "UTC" or with "LOCAL"; any other line, or
// none, leaves rtcwake taking UTC.
struct adjtimeFile {
  enum class scale { utc, local, unstated };
  scale Scale = scale::unstated;
  std::string ThirdLine;  // without its line break; empty when there is none
  bool keepsLocalTime() const { return Scale == scale::local; }
};
adjtimeFile parseAdjtime(std::string_view text);

// systemd's record of a pending shutdown (/run/systemd/shutdown/scheduled):
// KEY=value lines, USEC= the instant in microseconds since the epoch and
// MODE= poweroff, reboot, halt or kexec. A key given twice counts with its
// last value, as in any environment file; values are read without the white
// space around them.
struct scheduledShutdownFile {
  std::optional<int64_t> Usec;  // a positive count, when the file states one
  std::string Mode;             // empty when not stated
  // The instant in whole Unix seconds (rounded down), or -1 when none.
  int64_t seconds() const { return Usec ? *Usec / 1'000'000 : -1; }
};
scheduledShutdownFile parseScheduledShutdown(std::string_view text);

// /sys/class/rtc/<name>/wakealarm: empty when no alarm is pending, else the
// alarm in seconds as the RTC counts them (see alarmInstant).
struct wakealarmFile {
  enum class kind { none, pending, unreadable };
  kind Kind = kind::none;
  int64_t Seconds = 0;  // with pending
};
wakealarmFile parseWakealarm(std::string_view text);

// The Unix seconds of an RTC's alarm count: the count itself on an RTC that
// keeps UTC; on one that keeps local time the kernel reads the RTC as if it
// kept UTC, so the count is local wall-clock time, taken in the local zone.
// False when that wall time cannot be placed.
bool alarmInstant(int64_t count, bool rtcKeepsLocalTime, int64_t& unixSeconds);

// /proc/stat: the "btime" line, the kernel's boot in Unix seconds.
std::optional<int64_t> parseBootTime(std::string_view procStat);

// /proc/uptime: its first field, the seconds since the boot, in whole
// seconds (the fraction dropped).
std::optional<int64_t> parseUptime(std::string_view text);

}  // namespace noctwake

#endif  // NOCTWAKE_HOSTFILE_HOST_FILES_H_
