/*
 * Checks which timer names and JSON values are accepted, what message a refused value gets, and
 * that a written rule reads back equal. The tables go through the public functions only, so the
 * message is what tells the stages of parseJobRule apart: the malformed one for the outer object,
 * otherwise the list at fault or the joint count.
 */
#include "jobs/job_rule.h"

#include <gtest/gtest.h>

namespace noctwake {
namespace {

// Copies, since the originals are private to job_rule.cc; a change of wording there has to be made
// here too.
constexpr const char* kMalformed = "“开机任务”设置格式不正确";
constexpr const char* kTimers =
    "“开机任务”的定时器必须是互不重复的 systemd 定时器名（以 .timer 结尾，只含单元名允许的字符）";
constexpr const char* kWindows =
    "“开机任务”的时段必须有 HH:MM 格式的时间和 1 到 1440 之间的分钟数，日期为 mon 到 sun 中互不重复的名称";
constexpr const char* kCount = "“开机任务”最多 16 项（定时器与时段合计）";

// timers(2) gives ["t0.timer","t1.timer"]. The names differ, so a long list can fail on its count
// but not on a duplicate.
std::string timers(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? ",\"t" : "\"t") + std::to_string(i) + ".timer\"";
  return out + "]";
}

TEST(JobRule, TimerNames) {
  struct testCase {
    std::string name;
    bool valid;
  };
  // The suffix takes 6 bytes, so a stem of 249 reaches the limit of 255 exactly and one of 250 is
  // a byte too long. The backslash in the dev-disk case is a single character, doubled only for
  // C++.
  const testCase cases[] = {
      {"borg-backup.timer", true},
      {"fstrim.timer", true},
      {"snapper-cleanup@root.timer", true},
      {"a.timer", true},
      {"dev-disk-by\\x2duuid.timer", true},
      {"systemd:tmpfiles_clean.timer", true},
      {"-x.timer", true},  // systemd takes it; "--" keeps it from being an option
      {std::string(249, 'a') + ".timer", true},
      {std::string(250, 'a') + ".timer", false},
      {".timer", false},
      {"borg-backup.service", false},
      {"borg-backup", false},
      {"borg-backup.timer.", false},
      {"borg backup.timer", false},
      {"borg;reboot.timer", false},
      {"$(reboot).timer", false},
      {"../x.timer", false},
      {"a/b.timer", false},
      {"name@.timer", false},
      {"@x.timer", false},
      {"a@b@c.timer", false},
      {"备份.timer", false},
      {"x\n.timer", false},
      {"", false},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validTimerName(c.name), c.valid);
  }
}

TEST(JobRule, Parses) {
  struct testCase {
    std::string json;
    jobRule want;
  };
  // Minutes 1 and 1440 are the two ends of the range, and null or absent days give every day.
  // "Timers" with a capital is accepted, so member names match without regard to case. An empty
  // object is a valid rule that names nothing.
  const testCase cases[] = {
      {R"({"timers":["borg-backup.timer"]})", {{"borg-backup.timer"}, {}}},
      {R"({"windows":[{"days":["sun"],"time":"03:00","minutes":90}]})", {{}, {{0x40, "03:00", 90}}}},
      {R"({"timers":null,"windows":[{"time":"3:05","minutes":1}]})", {{}, {{kEveryDay, "3:05", 1}}}},
      {R"({"Timers":["a.timer","b.timer"],"windows":[{"days":null,"time":"23:59","minutes":1440}]})",
       {{"a.timer", "b.timer"}, {{kEveryDay, "23:59", 1440}}}},
      {R"({})", {}},
      {" {\"timers\":[]} ", {}},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.json);
    auto [rule, err] = parseJobRule(c.json);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(rule, c.want);
  }
  // Sixteen is the most allowed; Refused has the case with 17.
  auto [full, err] = parseJobRule("{\"timers\":" + timers(16) + "}");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(full.Timers.size(), 16u);
  EXPECT_EQ(full.Timers[15], "t15.timer");
}

TEST(JobRule, Refused) {
  struct testCase {
    std::string json;
    const char* want;
  };
  // Valid by itself, so the last case fails only on the sum: 10 timers and 7 windows make 17,
  // though each list alone is under 16.
  const std::string w = R"({"time":"03:00","minutes":90})";
  const testCase cases[] = {
      {"null", kMalformed},
      {"[]", kMalformed},
      {"\"a.timer\"", kMalformed},
      {"", kMalformed},
      {R"({"timer":["a.timer"]})", kMalformed},
      {R"({"timers":["a.timer"]} x)", kMalformed},
      {R"({"timers":"a.timer"})", kTimers},
      {R"({"timers":{}})", kTimers},
      {R"({"timers":[1]})", kTimers},
      {R"({"timers":[null]})", kTimers},
      {R"({"timers":["a.service"]})", kTimers},
      {R"({"timers":["a.timer","a.timer"]})", kTimers},
      {R"({"timers":["--now.timer x"]})", kTimers},
      {R"({"windows":{}})", kWindows},
      {R"({"windows":[{}]})", kWindows},
      {R"({"windows":[{"time":"03:00"}]})", kWindows},
      {R"({"windows":[{"minutes":90}]})", kWindows},
      {R"({"windows":[{"time":"24:00","minutes":90}]})", kWindows},
      {R"({"windows":[{"time":" 03:00","minutes":90}]})", kWindows},
      {R"({"windows":[{"time":"03:00","minutes":0}]})", kWindows},
      {R"({"windows":[{"time":"03:00","minutes":1441}]})", kWindows},
      {R"({"windows":[{"time":"03:00","minutes":90.5}]})", kWindows},
      {R"({"windows":[{"time":"03:00","minutes":-5}]})", kWindows},
      {R"({"windows":[{"time":"03:00","minutes":"90"}]})", kWindows},
      {R"({"windows":[{"time":"03:00","minutes":090}]})", kMalformed},  // not JSON
      {R"({"windows":[{"time":"03:00","minutes":1e2}]})", kWindows},
      {R"({"windows":[{"days":[],"time":"03:00","minutes":90}]})", kWindows},
      {R"({"windows":[{"days":["sun","sun"],"time":"03:00","minutes":90}]})", kWindows},
      {R"({"windows":[{"days":["Sunday"],"time":"03:00","minutes":90}]})", kWindows},
      {R"({"windows":[{"time":"03:00","minutes":90,"name":"x"}]})", kWindows},
      {R"({"windows":[null]})", kWindows},
      {"{\"timers\":" + timers(17) + "}", kCount},
      {"{\"timers\":" + timers(10) + ",\"windows\":[" + w + "," + w + "," + w + "," + w + "," + w + "," + w + "," +
           w + "]}",
       kCount},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.json);
    auto [rule, err] = parseJobRule(c.json);
    EXPECT_EQ(err.text(), c.want);
    // A refusal must not hand back the items read before the fault.
    EXPECT_FALSE(rule.on());
  }
}

// kEveryDay is written out as seven names and must read back as the same mask, and 3:00 must come
// through without gaining a zero.
TEST(JobRule, WritesWhatItReads) {
  const jobRule r{{"borg-backup.timer", "scrub@tank.timer"}, {{0x40, "3:00", 90}, {kEveryDay, "12:30", 5}}};
  std::string out;
  appendJSON(out, r);
  EXPECT_EQ(out, R"({"timers":["borg-backup.timer","scrub@tank.timer"],"windows":[{"days":["sun"],"time":"3:00",)"
                 R"("minutes":90},{"days":["mon","tue","wed","thu","fri","sat","sun"],"time":"12:30","minutes":5}]})");
  auto [back, err] = parseJobRule(out);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(back, r);
  EXPECT_EQ(windowLabel(r.Windows[0]), "任务时段 3:00（90 分钟）");
}

}  // namespace
}  // namespace noctwake
