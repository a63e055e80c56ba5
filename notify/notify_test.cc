/*
 * Pins down what the owner reads and what curl is given, without sending a request. Tables lead
 * from input to expected text: a setting's value through parseNotifyURL to redactedURL, and
 * recorded history lines through reportEvent; a hand-made report goes through notifyBody. The
 * time-dependent tests work in UTC around one power-off instant and pass the current time as an
 * argument, so their cases are written as offsets from that instant.
 */
#include "notify/notify.h"

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "history/history.h"

namespace noctwake {
namespace {

TEST(notifyTest, URLs) {
  struct {
    const char* value;
    bool ok;
    const char* url;
    const char* topic;
    const char* redacted;
  } cases[] = {
      {"https://ntfy.sh/#noctwake-3f9a", true, "https://ntfy.sh/", "noctwake-3f9a", "https://ntfy.sh/…"},
      {"https://gotify.lan/message?token=SECRET", true, "https://gotify.lan/message?token=SECRET", "",
       "https://gotify.lan/…"},
      {"http://ha.local:8123/api/webhook/noctwake-abc", true, "http://ha.local:8123/api/webhook/noctwake-abc", "",
       "http://ha.local:8123/…"},
      {"https://:tk_secret@ntfy.example.org/#t", true, "https://:tk_secret@ntfy.example.org/", "t",
       "https://ntfy.example.org/…"},
      {"https://user:p@ss@host/x", true, "https://user:p@ss@host/x", "", "https://host/…"},
      {"ftp://host/x", false, "", "", ""},
      {"ntfy.sh/topic", false, "", "", ""},
      {"https://", false, "", "", ""},
      {"https:///path", false, "", "", ""},
      {"https://host/a b", false, "", "", ""},
      {"https://host/\"", false, "", "", ""},
  };
  // The target is new for each value, so nothing left from an earlier row can satisfy a later one.
  // For a refused value only the false return is checked, not what parseNotifyURL left in the
  // target.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    notifyTarget t;
    ASSERT_EQ(parseNotifyURL(c.value, t), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(t.URL, c.url);
    EXPECT_EQ(t.Topic, c.topic);
    EXPECT_EQ(redactedURL(t.URL), c.redacted);
  }
}

TEST(notifyTest, BodyAndCurlConfig) {
  eventReport r;
  r.Kind = "armFailed";
  r.Title = "定时开关机失败";
  r.Message = "rtcwake 失败：\"busy\"\\n<x>";
  r.Priority = 4;
  const std::string body = notifyBody(r, notifyTarget{"https://ntfy.sh/", "top"});
  EXPECT_EQ(body, R"({"event":"armFailed","message":"rtcwake 失败：\"busy\"\\n\u003cx\u003e","priority":4,)"
                  R"("title":"定时开关机失败","topic":"top"})");
  // With an empty topic the key is left out altogether rather than sent as an empty string.
  EXPECT_EQ(notifyBody(r, notifyTarget{"https://gotify.lan/message?token=x", ""}).find("topic"), std::string::npos);
  // Quotes and backslashes escaped, so the config holds the body byte for byte.
  EXPECT_EQ(curlConfig(notifyTarget{"https://h/a\"b", ""}, R"({"m":"a\"b\\c"})"),
            "url = \"https://h/a\\\"b\"\nrequest = \"POST\"\nheader = \"Content-Type: application/json\"\n"
            "data-binary = \"{\\\"m\\\":\\\"a\\\\\\\"b\\\\\\\\c\\\"}\"\n");
}

TEST(notifyTest, ReportsOfEachEvent) {
  scopedZone zone("UTC");
  auto at = [](int64_t s) { return instant{s * kSecond, true}; };
  const int64_t off = 1797375600, wake = off + 8 * 3600 + 1800;  // 2026-12-15T23:00Z, 07:30 the next day
  // Recorded an hour before the off time. The cases that pass it in before treat it as history
  // that reportEvent can look back on; only the first case reports the arming itself.
  const std::string armed = armEvent(at(off - 3600), at(off), at(wake), armSource::page);
  struct {
    const char* name;
    std::vector<std::string> before;
    std::string event;
    int64_t now;
    const char* log;   // "" none
    const char* kind;  // "" no notice
  } cases[] = {
      {"arm", {}, armed, off - 3600, "已安排：2026-12-15T23:00:00Z 关机，2026-12-16T07:30:00Z 开机（页面）", ""},
      {"postpone", {armed}, postponeEvent(at(off - 120), at(off + 900), "SSH 会话"), off - 120,
       "正在使用（SSH 会话），关机推迟到 2026-12-15T23:15:00Z", "postponed"},
      {"skip logs its own line", {armed}, skipEvent(at(off - 120), "SSH 会话"), off - 120, "", "notOff"},
      {"failure logs its own line", {armed}, failureEvent(at(off - 60), "rtcwake 失败：busy"), off - 60, "",
       "armFailed"},
      {"cancel", {armed}, cancelEvent(at(off - 60)), off - 60, "每日计划已取消，主机不再定时关机", ""},
      // The owner's pause is no night gone wrong: no notice, not even at the next arming.
      {"pause", {armed}, pauseEvent(at(off - 60)), off - 60, "每日计划已暂停，恢复前主机不会定时关机", ""},
      {"the resume's arming after a paused night", {armed, pauseEvent(at(off - 60))},
       armEvent(at(off + 600), at(off + 86400), at(wake + 86400), armSource::page), off + 600,
       "已安排：2026-12-16T23:00:00Z 关机，2026-12-17T07:30:00Z 开机（页面）", ""},
      {"resume", {armed, pauseEvent(at(off - 60))}, resumeEvent(at(off + 600)), off + 600, "每日计划已恢复", ""},
      {"power-off", {armed}, stopEvent(at(off + 3), true), off + 3, "主机正在关机", ""},
      {"a stop that is no power-off", {armed}, stopEvent(at(off - 600), false), off - 600, "", ""},
      {"on time", {armed, stopEvent(at(off + 3), true)}, startEvent(at(wake + 60), wake + 30, true), wake + 60,
       "开机：昨晚 23:00 关机，今早 07:30 按时开机", ""},
      {"late", {armed, stopEvent(at(off + 3), true)}, startEvent(at(wake + 420), wake + 400, true), wake + 420,
       "开机：⚠️ 昨晚 23:00 关机，今早 07:30 的闹钟晚了 7 分钟才开机（07:36）", "lateWake"},
      {"missed", {armed, stopEvent(at(off + 3), true)}, startEvent(at(wake + 7200), wake + 7100, false),
       wake + 7200, "开机：⚠️ 今早 07:30 的闹钟没有唤醒主机（09:28 手动开机）", "missedWake"},
      {"a restart that is no boot", {armed}, startEvent(at(off - 600), off - 86400, false), off - 600, "", ""},
      {"the next arming after an off time that passed unpowered", {armed},
       armEvent(at(off + 600), at(off + 86400), at(wake + 86400), armSource::keeper), off + 600,
       "已安排：2026-12-16T23:00:00Z 关机，2026-12-17T07:30:00Z 开机（自动）", "notOff"},
      {"a torn line", {armed}, R"({"at":"2026-12-15T00:00:00Z","ev)", off, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The event is not part of before; reportEvent appends it where it needs the nights. In the
    // late case the boot at wake + 400 is 07:36:40, which the log must give as 07:36 and 7 minutes
    // late, while a boot at wake + 30 still counts as on time.
    const eventReport r = reportEvent(c.event, c.before, c.now);
    EXPECT_EQ(r.Log, c.log);
    EXPECT_EQ(r.Kind, c.kind);
    // Title and message need only be present here, while the log line and the kind are matched in
    // full.
    if (*c.kind) {
      EXPECT_FALSE(r.Title.empty());
      EXPECT_FALSE(r.Message.empty());
    }
  }
}

TEST(notifyTest, PowerOffSoonOncePerOffInstant) {
  scopedZone zone("UTC");
  const int64_t off = 1797375600;
  struct {
    int64_t offAt, now;
    bool told;
  } steps[] = {
      {0, off - 300, false},              // nothing armed
      {off, off - 11 * 60, false},        // too early
      {off, off - 10 * 60, true},         // ten minutes ahead
      {off, off - 9 * 60, false},         // told already
      {off + 900, off + 300, true},       // postponed: a new off instant
      {off + 2 * 86400, off + 86400 + 30, false},  // a restart past the next day's lead
  };
  // Kept outside the loop because the steps form one sequence. The third step stores off here, the
  // fourth is silent for that same value, and the fifth speaks again because off + 900 differs
  // from it.
  int64_t told = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.now - off);
    // In the last step the off time is still 86370 seconds away, far more than the lead of 600, so
    // a new off instant alone is not enough for a notice.
    const eventReport r = powerOffSoon(s.offAt, s.now, told);
    EXPECT_EQ(r.Kind, s.told ? "powerOffSoon" : "");
    if (s.told) {
      EXPECT_EQ(r.Message, std::string("主机将在 ") + (s.offAt == off ? "2026-12-15T23:00:00Z" : "2026-12-15T23:15:00Z") +
                               " 关机");
    }
  }
  // A separate memory that holds no off instant, so the empty result can come only from the time:
  // now equals offAt, and the notice needs now to be earlier.
  int64_t fresh = 0;
  EXPECT_EQ(powerOffSoon(off, off, fresh).Kind, "") << "not once the off time has come";
}

}  // namespace
}  // namespace noctwake
