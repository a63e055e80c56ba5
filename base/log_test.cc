/*
 * Compares formatLogLine with exact lines under a fixed zone, and checks logLine through captured
 * standard error. Each formatting test sets its zone first, since local instants are converted
 * with the process's TZ.
 */
#include "base/log.h"

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace noctwake {
namespace {

// 2026-06-01T12:34:56.789Z
constexpr int64_t kNoon = 1'780'317'296'789'000'000;

TEST(FormatLogLine, DateTimeThenMessageThenOneLineFeed) {
  // Eight hours ahead of UTC, so a local instant formatted as UTC would show 12:34:56 where
  // 20:34:56 is wanted.
  scopedZone zone("Asia/Shanghai");
  struct {
    instant t;
    std::string message;
    std::string want;
  } cases[] = {
      {instant{kNoon, false}, "hello", "2026/06/01 12:34:56 hello\n"},
      {instant{kNoon, false}, "hello\n", "2026/06/01 12:34:56 hello\n"},
      {instant{kNoon, false}, "a\nb", "2026/06/01 12:34:56 a\nb\n"},
      {instant{kNoon, false}, "a\n\n", "2026/06/01 12:34:56 a\n\n"},
      {instant{kNoon, false}, "", "2026/06/01 12:34:56 \n"},
      {instant{kNoon, false}, "恢复每日计划失败：x", "2026/06/01 12:34:56 恢复每日计划失败：x\n"},
      // A tool's odd bytes become U+FFFD; well-formed text stays as it is.
      {instant{kNoon, false}, "a\xff\xe4\xb8z\xc0\x80", "2026/06/01 12:34:56 a\uFFFD\uFFFD\uFFFDz\uFFFD\uFFFD\n"},
      {instant{kNoon, false}, "\xe7\xa1\xae\xf0\x9f\x98\x80\t\x1b", "2026/06/01 12:34:56 \u786e\U0001F600\t\x1b\n"},
      // Local instants are read in the local zone, here across midnight.
      {instant{kNoon, true}, "m", "2026/06/01 20:34:56 m\n"},
      {instant{1'780'329'600 * kSecond, true}, "m", "2026/06/02 00:00:00 m\n"},
      {instant{1'780'329'600 * kSecond - 1, true}, "m", "2026/06/01 23:59:59 m\n"},
      {instant{-1, false}, "m", "1969/12/31 23:59:59 m\n"},
  };
  // One nanosecond before the epoch must give 23:59:59 of the day before, so seconds have to round
  // down, not toward zero.
  for (const auto& c : cases) {
    EXPECT_EQ(formatLogLine(c.t, c.message), c.want) << c.t.UnixNano << " " << c.message;
  }
}

TEST(FormatLogLine, EmptyZoneIsUTC) {
  scopedZone zone("");
  EXPECT_EQ(formatLogLine(instant{kNoon, true}, "m"), "2026/06/01 12:34:56 m\n");
}

TEST(LogLine, WritesTheLineForNowToStandardError) {
  const std::string got = captureStderr([] {
    logLine("恢复每日计划失败：x");
    logLine("second\n");
  });
  // The moment of the call is not known, so only the stamp's digit layout is checked. regex_match
  // must cover the whole capture, so a doubled line feed after "second" would fail.
  const std::regex want(
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} 恢复每日计划失败：x\n"
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} second\n");
  EXPECT_TRUE(std::regex_match(got, want)) << got;
}

}  // namespace
}  // namespace noctwake
