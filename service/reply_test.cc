/*
 * Pins the exact bytes and headers of the JSON and plain-text replies, since clients see them as
 * they stand. Each test writes into a fresh reply and compares its fields, with no server or host
 * involved.
 */
#include "service/reply.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace noctwake {
namespace {

TEST(WriteJSON, CompactSortedOneLineFeed) {
  reply r;
  // A content type set beforehand must be overwritten.
  r.ContentType = "text/plain";
  jsonMap m;
  m["wakeAt"] = jsonString("2026-12-16T07:30:00+08:00");
  m["offAt"] = jsonString("2026-12-15T23:00:00+08:00");
  // Map values are ready JSON text, so true and the array go out unquoted. Keys sort by byte,
  // which puts "Zeta" before "list".
  m["Zeta"] = "true";
  m["list"] = "[{\"name\":\"rtc0\",\"wakeAlarm\":\"\"}]";
  writeJSON(r, 200, m);
  EXPECT_EQ(r.Status, 200u);
  EXPECT_EQ(r.ContentType, "application/json; charset=utf-8");
  EXPECT_EQ(r.Body,
            "{\"Zeta\":true,\"list\":[{\"name\":\"rtc0\",\"wakeAlarm\":\"\"}],"
            "\"offAt\":\"2026-12-15T23:00:00+08:00\",\"wakeAt\":\"2026-12-16T07:30:00+08:00\"}\n");
}

TEST(WriteJSON, EmptyMapAndGivenStatus) {
  reply r;
  writeJSON(r, 201, jsonMap{});
  EXPECT_EQ(r.Status, 201u);
  EXPECT_EQ(r.Body, "{}\n");
}

TEST(WriteError, ErrorMemberEscapedHTMLSafeChineseKept) {
  reply r;
  writeError(r, wrapf("计划已设置，但保存配置失败：", newError("open /x<y>&z: permission denied")), 500);
  EXPECT_EQ(r.Status, 500u);
  EXPECT_EQ(r.ContentType, "application/json; charset=utf-8");
  EXPECT_FALSE(r.NoSniff);
  EXPECT_EQ(r.Body, "{\"error\":\"计划已设置，但保存配置失败：open /x\\u003cy\\u003e\\u0026z: permission denied\"}\n");
}

TEST(WriteError, LineFeedInTextStaysInsideTheString) {
  reply r;
  writeError(r, newError("a\nb"), 400);
  EXPECT_EQ(r.Body, "{\"error\":\"a\\nb\"}\n");
  // find gives the first raw line feed, so equality with the last index proves there is no other.
  EXPECT_EQ(r.Body.find('\n'), r.Body.size() - 1);
}

TEST(WritePlainError, TextNosniffLineFeed) {
  reply r;
  writePlainError(r, "method not allowed", 405);
  EXPECT_EQ(r.Status, 405u);
  EXPECT_EQ(r.ContentType, "text/plain; charset=utf-8");
  EXPECT_TRUE(r.NoSniff);
  EXPECT_EQ(r.Body, "method not allowed\n");
  EXPECT_TRUE(r.Location.empty());
}

}  // namespace
}  // namespace noctwake
