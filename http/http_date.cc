/*
 * Writes the date at fixed offsets from gmtime_r's UTC fields. No terminating zero is added, so
 * callers must use the returned length.
 */
#include "http/http_date.h"

#include <cstring>

namespace noctwake {

std::size_t formatHttpDate(std::time_t t, char (&out)[kHttpDateSize]) {
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::tm tm{};
  gmtime_r(&t, &tm);
  auto two = [&out](std::size_t at, int v) {
    out[at] = static_cast<char>('0' + v / 10 % 10);
    out[at + 1] = static_cast<char>('0' + v % 10);
  };
  const int year = tm.tm_year + 1900;
  // Names are three letters each, so weekday 4 starts at offset 12: "Thu".
  std::memcpy(out, kDays + 3 * tm.tm_wday, 3);
  std::memcpy(out + 3, ", ", 2);
  two(5, tm.tm_mday);
  out[7] = ' ';
  std::memcpy(out + 8, kMonths + 3 * tm.tm_mon, 3);
  out[11] = ' ';
  // The year goes out in two halves: 2026 as 20 and 26.
  two(12, year / 100);
  two(14, year % 100);
  out[16] = ' ';
  two(17, tm.tm_hour);
  out[19] = ':';
  two(20, tm.tm_min);
  out[22] = ':';
  two(23, tm.tm_sec);
  std::memcpy(out + 25, " GMT", 4);
  return kHttpDateSize;
}

}  // namespace noctwake
