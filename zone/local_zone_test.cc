/*
 * Checks zone files at two levels: the header check on byte strings alone, then loading into the
 * process's own TZ. The second test keeps one path and changes what stands there, so its steps
 * depend on their order. Real zones come from the host's zoneinfo folder.
 */
#include "zone/local_zone.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/clock.h"
#include "base/test_support.h"

namespace noctwake {
namespace {

namespace fs = std::filesystem;

// A zone the host lacks gives an empty string, which fails the size assertion or its row below.
std::string zoneBytes(const std::string& zone) {
  std::ifstream in("/usr/share/zoneinfo/" + zone, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(localZoneTest, ZoneFileProblem) {
  const std::string shanghai = zoneBytes("Asia/Shanghai");
  ASSERT_GT(shanghai.size(), 44u);
  std::string noTypes = shanghai.substr(0, 44);
  // Bytes 36 to 39 hold the count of types, tested before the body's size, so a bare header gets
  // this message.
  noTypes[36] = noTypes[37] = noTypes[38] = noTypes[39] = '\0';
  const struct {
    std::string bytes;
    std::string want;
  } rows[] = {
      {shanghai, ""},
      {zoneBytes("America/New_York"), ""},
      {zoneBytes("UTC"), ""},
      {"", "not a zone file (no TZif header)"},
      {"Asia/Shanghai\n", "not a zone file (no TZif header)"},
      {"TZif", "not a zone file (no TZif header)"},
      {shanghai.substr(0, 60), "a zone file cut short"},
      {noTypes, "not a zone file (no local time types)"},
  };
  for (const auto& row : rows) EXPECT_EQ(zoneFileProblem(row.bytes), row.want) << row.bytes.size();
}

// The process's own zone, as main sets it up with TZ unset: the file's zone,
// then UTC with the reason for a FIFO, then the file's zone again.
TEST(localZoneTest, FollowsTheFileWithTZUnset) {
  tempDir dir;
  const std::string file = dir.path() + "/localtime";
  ::unsetenv("TZ");
  fs::create_symlink("/usr/share/zoneinfo/Asia/Shanghai", file);
  // With TZ set this would load nothing, hence the unsetenv first.
  initLocalZone(file);
  EXPECT_TRUE(zoneSetsTZ());
  EXPECT_EQ(startTZ(), std::nullopt);
  EXPECT_EQ(localZoneError(), "");
  EXPECT_EQ(formatTimestamp(instant{86400 * kSecond, true}), "1970-01-02T08:00:00+08:00");

  // Removes the link, not the host's zone file.
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
  // Nothing writes to the FIFO, so a waiting open would hang here.
  reloadLocalZone();
  EXPECT_EQ(localZoneError(), "read " + file + ": not a regular file");
  EXPECT_EQ(formatTimestamp(instant{86400 * kSecond, true}), "1970-01-02T00:00:00Z");

  fs::remove(file);
  reloadLocalZone();  // absent: UTC, as the C library takes it, and no error
  EXPECT_EQ(localZoneError(), "");
  EXPECT_EQ(formatTimestamp(instant{86400 * kSecond, true}), "1970-01-02T00:00:00Z");

  // The temporary stream closes at the semicolon, so the reload sees every byte.
  std::ofstream(file, std::ios::binary) << zoneBytes("America/New_York");
  reloadLocalZone();
  EXPECT_EQ(localZoneError(), "");
  EXPECT_EQ(formatTimestamp(instant{86400 * kSecond, true}), "1970-01-01T19:00:00-05:00");
}

}  // namespace
}  // namespace noctwake
