#include "jobs/host_jobs.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace noctwake {
namespace {

TEST(HostJobs, AHungSystemctlCostsOneReadingNotOnePerTimer) {
  tempDir tmp{"noctwake-host-jobs"};
  hostEnv env;
  env.SearchPath = tmp.path() + "/bin";
  env.ToolTimeLimit = std::chrono::milliseconds(1000);
  writeFakeTool(tmp.path() + "/bin/nsenter", tmp.path() + "/calls", "exec sleep 30");
  const jobRule rule{{"a.timer", "b.timer", "c.timer"}, {}};
  const auto started = std::chrono::steady_clock::now();
  const std::vector<timerResult> got = readTimers(env, rule, std::chrono::milliseconds(500));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Err.text(), "读取定时器 a.timer 失败：signal: killed: ");
  EXPECT_EQ(got[1].Err.text(), "读取定时器 b.timer 失败：已跳过（读取超时）");
  EXPECT_EQ(got[2].Err.text(), "读取定时器 c.timer 失败：已跳过（读取超时）");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // Only the first was run.
  const std::string calls = readText(tmp.path() + "/calls");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1);
}

TEST(HostJobs, WhatHoldsThePowerOff) {
  tempDir tmp{"noctwake-host-jobs"};
  hostEnv env;
  env.SearchPath = tmp.path() + "/bin";
  // The timer is due at 23:04, four minutes after the off; its unit does not run.
  writeFakeTool(tmp.path() + "/bin/nsenter", tmp.path() + "/calls",
                "for last; do :; done\n"
                "case \"$last\" in\n"
                "a.timer) printf 'Unit=a.service\\nNextElapseUSecRealtime=@1780355040\\nLoadState=loaded\\n"
                "ActiveState=active\\nUnitFileState=enabled\\n' ;;\n"
                "a.service) printf 'ActiveState=inactive\\nSubState=dead\\nInactiveExitTimestamp=\\n' ;;\n"
                "esac");
  const int64_t off = 1'780'354'800 * kSecond;  // 2026-06-01T23:00:00Z
  std::vector<std::string> problems;
  EXPECT_EQ(jobsHoldingOff(env, {{"a.timer"}, {{kEveryDay, "23:30", 10}}}, off, instant{off - kMinute}, problems),
            (std::vector<std::string>{"任务 a.timer"}));
  EXPECT_TRUE(problems.empty());
  // A window starting 25 minutes after the off leaves the power-off alone.
  EXPECT_EQ(jobsHoldingOff(env, {{}, {{kEveryDay, "23:25", 10}}}, off, instant{off - kMinute}, problems),
            std::vector<std::string>{});
  EXPECT_EQ(jobsHoldingOff(env, {{}, {{kEveryDay, "23:14", 10}}}, off, instant{off - kMinute}, problems),
            (std::vector<std::string>{"任务 任务时段 23:14（10 分钟）"}));
}

// The check before a power-off reads every timer, then each timer's unit,
// all within one limit. Each reading here costs 6 s of the injected clock:
// of two timers whose units run, the second unit is left when 15 s are up.
TEST(HostJobs, TheUnitsShareTheTimersLimit) {
  tempDir tmp{"noctwake-host-jobs"};
  hostEnv env;
  env.SearchPath = tmp.path() + "/bin";
  const std::string calls = tmp.path() + "/calls";
  writeFakeTool(tmp.path() + "/bin/nsenter", calls,
                "for last; do :; done\n"
                "case \"$last\" in\n"
                "*.timer) printf 'Unit=%s.service\\nNextElapseUSecRealtime=@1780441200\\nLoadState=loaded\\n"
                "ActiveState=active\\nUnitFileState=enabled\\n' \"${last%.timer}\" ;;\n"
                "*.service) printf 'ActiveState=active\\nSubState=running\\nInactiveExitTimestamp=@1780354000\\n' ;;\n"
                "esac");
  env.Steady = [&calls] {
    const std::string text = readText(calls);
    return std::count(text.begin(), text.end(), '\n') * 6 * kSecond;
  };
  const int64_t off = 1'780'354'800 * kSecond;  // 2026-06-01T23:00:00Z
  std::vector<std::string> problems;
  EXPECT_EQ(jobsHoldingOff(env, {{"a.timer", "b.timer"}, {}}, off, instant{off - 2 * kMinute}, problems),
            (std::vector<std::string>{"任务 a.timer"}));
  EXPECT_EQ(problems, (std::vector<std::string>{"读取单元 b.service 失败：已跳过（读取超时）"}));
  const std::string ran = readText(calls);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), '\n'), 3);
}

}  // namespace
}  // namespace noctwake
