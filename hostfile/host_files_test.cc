/*
 * Feeds small literal file texts to the parsers of host files and compares each result with a
 * table of expected values. Every test has the same shape: an array of rows, a loop that parses
 * one row, and checks that stream the row's input so that a failure names its case. The parsers
 * need nothing but the text. The alarmInstant test also depends on the local time zone, so it sets
 * one for each row.
 */
#include "hostfile/host_files.h"

#include <gtest/gtest.h>

#include <string>

#include "base/test_support.h"

namespace noctwake {
namespace {

using scale = adjtimeFile::scale;

TEST(hostFilesTest, Adjtime) {
  // The text is a std::string so that one row can hold a NUL byte. Its length 12 counts the eleven
  // characters and the literal's own terminator, which falls after the third line's break and so
  // is not part of that line.
  const struct {
    std::string text;
    scale want;
    std::string third;
  } rows[] = {
      {"0.0 0 0.0\n0\nUTC\n", scale::utc, "UTC"},
      {"0.0 0 0.0\n0\nLOCAL\n", scale::local, "LOCAL"},
      {"0.0 0 0.0\n0\nLOCAL", scale::local, "LOCAL"},
      {"0.000000 1797406200 0.000000\r\n1797406200\r\nLOCAL \r\n", scale::local, "LOCAL \r"},
      // The beginning counts, as rtcwake compares it.
      {"0.0 0 0.0\n0\nLOCALTIME\n", scale::local, "LOCALTIME"},
      {"0.0 0 0.0\n0\nUTCX\n", scale::utc, "UTCX"},
      {"0.0 0 0.0\n0\n LOCAL\n", scale::unstated, " LOCAL"},
      {"0.0 0 0.0\n0\nlocal\n", scale::unstated, "local"},
      {"0.0 0 0.0\n0\nUTC\nLOCAL\n", scale::utc, "UTC"},
      {"0.0 0 0.0\n0\n\n", scale::unstated, ""},
      {"0.0 0 0.0\n0\n", scale::unstated, ""},
      {"0.0 0 0.0\nLOCAL\n", scale::unstated, ""},
      {"LOCAL\n", scale::unstated, ""},
      {"", scale::unstated, ""},
      {std::string("0\n0\nLOC\0AL\n", 12), scale::unstated, std::string("LOC\0AL", 6)},
  };
  for (const auto& row : rows) {
    const adjtimeFile got = parseAdjtime(row.text);
    EXPECT_EQ(got.Scale, row.want) << row.text;
    // Checked apart from the scale because the two can differ in strictness: "LOCAL \r" keeps its
    // blank and carriage return here, yet already counts as local by its beginning.
    EXPECT_EQ(got.ThirdLine, row.third) << row.text;
    // Both utc and unstated must answer false, so a file without a usable third line is treated
    // like one that says UTC.
    EXPECT_EQ(got.keepsLocalTime(), row.want == scale::local) << row.text;
  }
}

TEST(hostFilesTest, ScheduledShutdown) {
  // The rows fix the limits of USEC: only bare digits with a value above zero count, so "+5000000"
  // is refused although the wakealarm parser takes "+86400". Key names must match from the line's
  // first character, which rules out "XUSEC=" and " USEC=".
  const struct {
    std::string text;
    int64_t seconds;  // -1: none
    std::string mode;
  } rows[] = {
      {"USEC=1796943600000000\nWARN_WALL=1\nMODE=poweroff\n", 1796943600, "poweroff"},
      {"MODE=reboot\nUSEC=1796943600999999\n", 1796943600, "reboot"},
      {"USEC=1796943600000000", 1796943600, ""},
      {"USEC= 1796943600000000 \r\n", 1796943600, ""},
      {"USEC=1\n", 0, ""},
      {"MODE=poweroff\n", -1, "poweroff"},
      {"MODE= poweroff\r\n", -1, "poweroff"},
      {"", -1, ""},
      {"USEC=\n", -1, ""},
      {"USEC=abc\n", -1, ""},
      {"USEC=12abc\n", -1, ""},
      {"USEC=0\n", -1, ""},
      {"USEC=-5\n", -1, ""},
      {"USEC=+5000000\n", -1, ""},
      {"USEC=1 2\n", -1, ""},
      {"USEC=99999999999999999999\n", -1, ""},
      {"XUSEC=1796943600000000\nUSEC\n", -1, ""},
      {" USEC=1796943600000000\n", -1, ""},
      // The last value counts, even when it does not read.
      {"USEC=1000000\nUSEC=2000000\n", 2, ""},
      {"USEC=1000000\nUSEC=x\n", -1, ""},
      {"MODE=reboot\nMODE=poweroff\n", -1, "poweroff"},
  };
  for (const auto& row : rows) {
    const scheduledShutdownFile got = parseScheduledShutdown(row.text);
    // Division drops the fraction: 1796943600999999 microseconds give 1796943600 seconds, not the
    // next one.
    EXPECT_EQ(got.seconds(), row.seconds) << row.text;
    // Presence can be derived from the seconds because a stated count is positive: USEC=1 gives 0
    // and is present, while USEC=0 is not stated and gives -1.
    EXPECT_EQ(got.Usec.has_value(), row.seconds >= 0) << row.text;
    EXPECT_EQ(got.Mode, row.mode) << row.text;
  }
}

TEST(hostFilesTest, Wakealarm) {
  using kind = wakealarmFile::kind;
  // A negative count is a valid pending alarm, so -1 cannot serve as a mark for "none" here; the
  // kind has to tell. The two long numbers stand on either side of the int64_t limit: the largest
  // value is read, one more is unreadable.
  const struct {
    std::string text;
    kind want;
    int64_t seconds;
  } rows[] = {
      {"", kind::none, 0},
      {"\n", kind::none, 0},
      {" \t\n", kind::none, 0},
      {"86400\n", kind::pending, 86400},
      {"+86400", kind::pending, 86400},
      {" -1 \n", kind::pending, -1},
      {"9223372036854775807", kind::pending, 9223372036854775807},
      {"9223372036854775808", kind::unreadable, 0},
      {"abc", kind::unreadable, 0},
      {"1 2", kind::unreadable, 0},
      {"+-1", kind::unreadable, 0},
      {"-", kind::unreadable, 0},
      {"0x10", kind::unreadable, 0},
  };
  for (const auto& row : rows) {
    const wakealarmFile got = parseWakealarm(row.text);
    EXPECT_EQ(got.Kind, row.want) << row.text;
    // Compared for every kind, so Seconds must stay 0 when nothing is pending or the text is
    // unreadable.
    EXPECT_EQ(got.Seconds, row.seconds) << row.text;
  }
}

TEST(hostFilesTest, AlarmInstantOnEitherScale) {
  const int64_t winter = 1797406200;  // 2026-12-16T07:30:00 as UTC
  const int64_t summer = 1782891000;  // 2026-07-01T07:30:00 as UTC
  // With local set, count is a wall-clock reading and want the instant it stands for. Shanghai is
  // eight hours ahead of UTC, so 07:30 there is 23:30 UTC the day before, and 8 * 3600 is
  // subtracted; New York in summer is four hours behind, so 4 * 3600 is added. Berlin appears
  // twice because the offset must be that of the alarm's own date: one hour in winter, two in
  // summer.
  const struct {
    const char* tz;
    int64_t count;
    bool local;
    int64_t want;
  } rows[] = {
      {"Asia/Shanghai", winter, false, winter},
      {"Asia/Shanghai", winter, true, winter - 8 * 3600},
      {"Europe/Berlin", winter, true, winter - 3600},
      {"Europe/Berlin", summer, true, summer - 2 * 3600},
      {"America/New_York", summer, true, summer + 4 * 3600},
      {"UTC", winter, true, winter},
  };
  for (const auto& row : rows) {
    // Must exist before alarmInstant runs, since that places the wall time in the local zone. It
    // lives for one pass of the loop.
    scopedZone zone(row.tz);
    int64_t got = 0;
    ASSERT_TRUE(alarmInstant(row.count, row.local, got)) << row.tz;
    EXPECT_EQ(got, row.want) << row.tz << " " << row.local;
  }
}

TEST(hostFilesTest, BootTimeAndUptime) {
  // "btime" has to begin its line, so "xbtime 1" is no match, and a count too long for 64 bits
  // gives nothing rather than a wrapped number.
  const struct {
    std::string text;
    std::optional<int64_t> want;
  } stat[] = {
      {"cpu  1 2 3\nintr 5\nbtime 1797292770\nprocesses 9\n", 1797292770},
      {"btime 1797292770", 1797292770},
      {"cpu  1 2 3\nbtime x\n", std::nullopt},
      {"btime -5\n", std::nullopt},
      {"btime 17972927701797292770179729\n", std::nullopt},
      {"xbtime 1\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : stat) EXPECT_EQ(parseBootTime(row.text), row.want) << row.text;
  // The fraction is cut, not rounded, and a sign is refused even where the value would be zero, as
  // in "-0.00".
  const struct {
    std::string text;
    std::optional<int64_t> want;
  } uptime[] = {
      {"60.42 1234.56\n", 60},
      {"60 1\n", 60},
      {"0.00 0.00\n", 0},
      {"60", 60},
      {"-1.00 2.00\n", std::nullopt},
      {"-0.00 2.00\n", std::nullopt},
      {"+60.00 2.00\n", std::nullopt},
      {"x 1\n", std::nullopt},
      {"60x 1\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : uptime) EXPECT_EQ(parseUptime(row.text), row.want) << row.text;
}

}  // namespace
}  // namespace noctwake
