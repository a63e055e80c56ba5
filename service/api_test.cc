#include "service/api.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "schedule/schedule_file.h"

namespace noctwake {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// A host in a temporary folder: /dev with rtc0, the sysfs alarm files, the
// schedule directory and fake rtcwake/nsenter that record their arguments and
// exit as the test says.
class apiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.DevDir = root_ / "dev";
    env_.RTCClassDir = root_ / "sys/class/rtc";
    env_.VarDir = root_ / "qorvix/var";
    env_.AdjtimeFile = root_ / "etc/adjtime";  // missing unless a test writes it
    env_.ScheduledShutdownFile = root_ / "run/scheduled";  // likewise
    env_.SearchPath = (root_ / "bin").string();
    env_.Now = [this] { return now_; };
    fs::create_directories(env_.DevDir);
    fs::create_directories(env_.RTCClassDir);
    writeFile(root_ / "dev/rtc0", "");
    for (const char* tool : {"rtcwake", "nsenter"}) {
      writeFakeTool((root_ / "bin" / tool).string(), (root_ / "commands.log").string(),
                    "d=" + (root_ / "tools" / tool).string() + "\n"
                    "[ -f \"$d.out\" ] && cat \"$d.out\"\n"
                    "[ -f \"$d.exit\" ] && exit \"$(cat \"$d.exit\")\"\n"
                    "exit 0");
    }
    now_ = {int64_t{1796896800} * kSecond, true};  // 2026-12-10T10:00:00Z
  }

  void toolFails(const std::string& tool, int status, const std::string& output) {
    writeFile(root_ / "tools" / (tool + ".exit"), std::to_string(status));
    writeFile(root_ / "tools" / (tool + ".out"), output);
  }
  std::vector<std::string> commands() const {
    std::vector<std::string> lines;
    std::ifstream in(root_ / "commands.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  using headerList = std::vector<std::pair<std::string, std::string>>;
  static std::optional<std::string_view> lookup(const void* ctx, std::string_view name) {
    for (const auto& [k, v] : *static_cast<const headerList*>(ctx)) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return std::string_view(v);
      }
    }
    return std::nullopt;
  }

  // Runs a handler the way the server does: head, then body, then host step.
  reply call(void (*handler)(reply&, const request&, const hostEnv&), std::string_view method,
             std::string_view body = "", headerList headers = {}) {
    request req;
    req.Method = method;
    req.HeaderLookup = &apiTest::lookup;
    req.HeaderCtx = &headers;
    reply r;
    handler(r, req, env_);
    if (r.ReadBody) {
      req.Body = body.substr(0, kBodyKeep);
      auto next = std::move(r.ReadBody);
      r.ReadBody = nullptr;
      next(r, req);
    }
    if (r.HostStep) {
      auto step = std::move(r.HostStep);
      r.HostStep = nullptr;
      step(r);
    }
    return r;
  }

  tempDir tmp_{"noctwake-api"};
  fs::path root_{tmp_.path()};
  scopedZone zone_{"UTC"};
  hostEnv env_;
  instant now_;
};

const std::string kGood =
    R"({"rtc":"rtc0","offTime":"23:00","wakeTime":"7:05","confirm":"确认定时开关机"})";

std::string errorBody(std::string_view text) { return "{\"error\":\"" + std::string(text) + "\"}\n"; }

TEST_F(apiTest, MethodsOtherThanTheirOwnAreRefused) {
  struct row {
    void (*handler)(reply&, const request&, const hostEnv&);
    const char* method;
  } rows[] = {
      {status, "POST"}, {status, "HEAD"}, {status, "get"},      {schedule, "GET"},
      {schedule, "post"}, {cancel, "GET"}, {cancel, "post"}, {cancel, "PUT"},
  };
  for (const auto& row : rows) {
    reply r = call(row.handler, row.method, kGood);
    EXPECT_EQ(r.Status, 405u) << row.method;
    EXPECT_EQ(r.body(), "method not allowed\n");
    EXPECT_EQ(r.ContentType, "text/plain; charset=utf-8");
    EXPECT_TRUE(r.NoSniff);
  }
  EXPECT_TRUE(commands().empty());
  EXPECT_FALSE(fs::exists(env_.scheduleFile()));
}

TEST_F(apiTest, ScheduleChecksRunInOrder) {
  const std::string pad(4096, ' ');
  std::string closesAt4096 = kGood;
  closesAt4096.insert(1, 4096 - kGood.size(), ' ');
  ASSERT_EQ(closesAt4096.size(), 4096u);
  struct row {
    std::string body;
    unsigned status;
    std::string error;  // empty: accepted
  } rows[] = {
      {"", 400, "请求格式不正确"},
      {"   \n", 400, "请求格式不正确"},
      {"null", 400, "RTC、开机时间和关机时间均为必填"},
      {"[]", 400, "请求格式不正确"},
      {"\"x\"", 400, "请求格式不正确"},
      {R"({"rtc":"rtc0","wakeTime":"07:00","offTime":"23:00","confirm":"确认定时开关机","x":1})", 400,
       "请求格式不正确"},
      {R"({"rtc":0,"wakeTime":"07:00","offTime":"23:00","confirm":"确认定时开关机"})", 400,
       "请求格式不正确"},
      {R"({"rtc":null,"wakeTime":"07:00","offTime":"23:00","confirm":"确认定时开关机"})", 400,
       "RTC、开机时间和关机时间均为必填"},
      {R"({"rtc":"rtc0","wakeTime":"07:00","offTime":"23:00","confirm":"确认定时开关机")", 400,
       "请求格式不正确"},
      {R"({"rtc":"rtc0","wakeTime":"07:00","offTime":"","confirm":"确认定时开关机"})", 400,
       "RTC、开机时间和关机时间均为必填"},
      // The decoding check comes before the phrase.
      {R"({"rtc":"","wakeTime":"07:00","offTime":"23:00","confirm":"no"})", 400,
       "RTC、开机时间和关机时间均为必填"},
      {R"({"rtc":"rtc0","wakeTime":"07:00","offTime":"23:00"})", 400, "请填写“确认定时开关机”后再提交"},
      {R"({"rtc":"rtc0","wakeTime":"07:00","offTime":"23:00","confirm":""})", 400,
       "请填写“确认定时开关机”后再提交"},
      {R"({"rtc":"rtc0","wakeTime":"07:00","offTime":"23:00","confirm":"确认定时开关机 "})", 400,
       "请填写“确认定时开关机”后再提交"},
      // Both clocks malformed: the wake time is named, it is checked first.
      {R"({"rtc":"rtc0","wakeTime":"7:5","offTime":"24:00","confirm":"确认定时开关机"})", 400,
       "开机时间必须是 HH:MM 格式"},
      {R"({"rtc":"rtc0","wakeTime":"07:00","offTime":"24:00","confirm":"确认定时开关机"})", 400,
       "关机时间必须是 HH:MM 格式"},
      {R"({"rtc":"rtc","wakeTime":"07:00","offTime":"23:00","confirm":"确认定时开关机"})", 400,
       "RTC 名称不合法"},
      {R"({"rtc":"rtc9","wakeTime":"07:00","offTime":"23:00","confirm":"确认定时开关机"})", 400,
       "RTC rtc9 不支持 wakealarm"},
      {R"({"rtc":"../rtc0","wakeTime":"07:00","offTime":"23:00","confirm":"确认定时开关机"})", 400,
       "RTC 名称不合法"},
      // The busy rule is checked last.
      {R"({"rtc":"rtc9","wakeTime":"07:00","offTime":"23:00","confirm":"确认定时开关机","whenBusy":1})", 400,
       "RTC rtc9 不支持 wakealarm"},
      {R"({"rtc":"rtc0","wakeTime":"07:00","offTime":"23:00","confirm":"确认定时开关机","whenBusy":1})", 400,
       "“使用中推迟”设置格式不正确"},
      {R"({"rtc":"rtc0","wakeTime":"07:00","offTime":"23:00","confirm":"确认定时开关机","whenBusy":{"x":1}})",
       400, "“使用中推迟”设置格式不正确"},
      {R"({"rtc":"rtc0","wakeTime":"07:00","offTime":"23:00","confirm":"确认定时开关机","whenBusy":{"ports":[0]}})",
       400, "“使用中推迟”的端口必须是 1 到 65535 之间互不重复的整数，最多 32 个"},
      {R"({"rtc":"rtc0","wakeTime":"07:00","offTime":"23:00","confirm":"确认定时开关机",)"
       R"("whenBusy":{"processes":["a/b"]}})",
       400, "“使用中推迟”的进程名必须是 1 到 15 字节、不含“/”且互不重复的名称，最多 32 个"},
      {R"({"rtc":"rtc0","wakeTime":"07:00","offTime":"23:00","confirm":"确认定时开关机","whenBusy":{"ports":[1,]}})",
       400, "请求格式不正确"},
      // Accepted forms.
      {kGood, 200, ""},
      {R"({"rtc":"rtc0","wakeTime":"07:00","offTime":"23:00","confirm":"确认定时开关机","whenBusy":null})", 200, ""},
      {R"({"rtc":"rtc0","wakeTime":"07:00","offTime":"23:00","confirm":"确认定时开关机","whenBusy":{}})", 200, ""},
      {kGood + R"({"rtc":"rtc9"})", 200, ""},
      {kGood + "garbage" + pad, 200, ""},
      {closesAt4096 + "}}}", 200, ""},
      {" " + closesAt4096, 400, "请求格式不正确"},
      {R"({"RTC":"rtc0","WakeTime":"07:00","OffTime":"23:00","Confirm":"确认定时开关机"})", 200, ""},
      {"{\"rtc\":\"rtc0\",\"wa\xe2\x84\xaa" "eTime\":\"07:00\",\"offTime\":\"23:00\",\"confirm\":\"确认定时开关机\"}",
       200, ""},
      {R"({"rtc":"rtc9","rtc":"rtc0","rtc":null,"wakeTime":"07:00","offTime":"23:00","confirm":"确认定时开关机"})",
       200, ""},
  };
  for (const auto& row : rows) {
    reply r = call(schedule, "POST", row.body);
    EXPECT_EQ(r.Status, row.status) << row.body.substr(0, 120);
    EXPECT_EQ(r.ContentType, "application/json; charset=utf-8");
    if (!row.error.empty()) {
      EXPECT_EQ(r.body(), errorBody(row.error)) << row.body.substr(0, 120);
    }
  }
}

// Odd text in a member reads as U+FFFD (one per invalid byte, one per
// unpaired surrogate escape), so each check sees it and answers for itself.
TEST_F(apiTest, OddTextInTheBodyMeetsTheCheckThatConcernsIt) {
  auto body = [](std::string rtc, std::string wake, std::string off, std::string confirm) {
    return "{\"rtc\":\"" + rtc + "\",\"wakeTime\":\"" + wake + "\",\"offTime\":\"" + off +
           "\",\"confirm\":\"" + confirm + "\"}";
  };
  const std::string phrase = "确认定时开关机";
  struct row {
    std::string body;
    std::string error;
  } rows[] = {
      {body("rtc0", "07:00", "23:00", R"(\ud800)"), "请填写“确认定时开关机”后再提交"},
      {body("rtc0", "07:00", "23:00", phrase + "\xff"), "请填写“确认定时开关机”后再提交"},
      {body("rtc0", "07:00", "23:00", "\xe7\xa1" + phrase.substr(3)), "请填写“确认定时开关机”后再提交"},
      {body("", "07:00", "23:00", R"(\udc00)"), "RTC、开机时间和关机时间均为必填"},
      {body("rtc0", "07:0\xff", "23:00", phrase), "开机时间必须是 HH:MM 格式"},
      {body("rtc0", "07:00", R"(\ud83d23:00)", phrase), "关机时间必须是 HH:MM 格式"},
      {body("rtc0\xff", "07:00", "23:00", phrase), "RTC 名称不合法"},
      {body(R"(rtc\ud800)", "07:00", "23:00", phrase), "RTC 名称不合法"},
      {body(R"(rtc0\u0000)", "07:00", "23:00", phrase), "RTC 名称不合法"},
      // A name with odd bytes names no member.
      {"{\"rtc\xff\":\"rtc0\",\"wakeTime\":\"07:00\",\"offTime\":\"23:00\",\"confirm\":\"" + phrase + "\"}",
       "请求格式不正确"},
      {body("rtc0", "07:00", "23:00", phrase) + "\xff\xfe", ""},
      {body("rtc0", "07:00", "23:00", phrase + R"(\ud800)"), "请填写“确认定时开关机”后再提交"},
  };
  for (const auto& row : rows) {
    reply r = call(schedule, "POST", row.body);
    if (row.error.empty()) {
      EXPECT_EQ(r.Status, 200u) << row.body << ": " << r.body();
    } else {
      EXPECT_EQ(r.Status, 400u) << row.body;
      EXPECT_EQ(r.body(), errorBody(row.error)) << row.body;
    }
  }
}

TEST_F(apiTest, CrossSiteBrowserRequestsAreRefused) {
  struct row {
    headerList headers;
    bool refused;
  } rows[] = {
      {{}, false},
      {{{"Sec-Fetch-Site", "same-origin"}}, false},
      {{{"Sec-Fetch-Site", "none"}}, false},
      {{{"Sec-Fetch-Site", "cross-site"}}, true},
      {{{"Sec-Fetch-Site", "same-site"}}, true},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://evil.example"}, {"Host", "nas:3000"}}, false},
      {{{"Origin", "http://nas:3000"}, {"Host", "nas:3000"}}, false},
      {{{"Origin", "http://NAS:3000"}, {"Host", "nas:3000"}}, false},
      {{{"Origin", "http://nas:3001"}, {"Host", "nas:3000"}}, true},
      {{{"Origin", "http://evil.example"}, {"Host", "nas:3000"}}, true},
      {{{"Origin", "null"}, {"Host", "nas:3000"}}, true},
  };
  for (auto* handler : {schedule, cancel}) {
    for (const auto& row : rows) {
      fs::remove(root_ / "commands.log");
      reply r = call(handler, "POST", kGood, row.headers);
      if (row.refused) {
        EXPECT_EQ(r.Status, 403u);
        EXPECT_EQ(r.body(), errorBody("已拒绝跨站请求"));
        EXPECT_TRUE(commands().empty());
      } else {
        EXPECT_EQ(r.Status, handler == cancel ? 204u : 200u);
      }
    }
  }
}

TEST_F(apiTest, ScheduleArmsTheHostStoresTheRecordAndAnswersTheNextInstants) {
  reply r = call(schedule, "POST", kGood);
  ASSERT_EQ(r.Status, 200u);
  // 10:00 now: the off time is today, the wake time tomorrow.
  EXPECT_EQ(r.body(), "{\"offAt\":\"2026-12-10T23:00:00Z\",\"wakeAt\":\"2026-12-11T07:05:00Z\"}\n");
  EXPECT_EQ(readFile(env_.scheduleFile()),
            R"({"rtc":"rtc0","wakeTime":"7:05","offTime":"23:00","enabled":true})");
  std::string dev = (env_.DevDir + "/rtc0");
  EXPECT_EQ(commands(), (std::vector<std::string>{
                            "nsenter -t 1 -m -u -i -n -p -- /sbin/shutdown -c",
                            "rtcwake -d " + dev + " -m no -t 1796972700",
                            "nsenter -t 1 -m -u -i -n -p -- /sbin/shutdown -h +780",
                        }));
}

TEST_F(apiTest, ScheduleStoresTheBusyRuleOnlyWhenOn) {
  const std::string head = R"({"rtc":"rtc0","offTime":"23:00","wakeTime":"7:05","confirm":"确认定时开关机",)";
  struct row {
    std::string whenBusy;
    std::string stored;
  } rows[] = {
      {R"("whenBusy":{"sessions":true,"ports":[22,445,2049],"processes":["rsync","borg"]})",
       R"({"rtc":"rtc0","wakeTime":"7:05","offTime":"23:00","enabled":true,)"
       R"("whenBusy":{"sessions":true,"ports":[22,445,2049],"processes":["rsync","borg"]}})"},
      {R"("whenBusy":{"processes":["rsync"]})",
       R"({"rtc":"rtc0","wakeTime":"7:05","offTime":"23:00","enabled":true,)"
       R"("whenBusy":{"sessions":false,"ports":[],"processes":["rsync"]}})"},
      {R"("whenBusy":{"sessions":false,"ports":[]})", R"({"rtc":"rtc0","wakeTime":"7:05","offTime":"23:00","enabled":true})"},
  };
  for (const row& w : rows) {
    reply r = call(schedule, "POST", head + w.whenBusy + "}");
    ASSERT_EQ(r.Status, 200u) << w.whenBusy;
    // The reply is the same either way.
    EXPECT_EQ(r.body(), "{\"offAt\":\"2026-12-10T23:00:00Z\",\"wakeAt\":\"2026-12-11T07:05:00Z\"}\n");
    EXPECT_EQ(readFile(env_.scheduleFile()), w.stored) << w.whenBusy;
  }
}

// Day members: checked after every other check, before anything runs.
TEST_F(apiTest, ScheduleDayMembers) {
  auto withDays = [](std::string_view rtc, std::string_view confirm, std::string_view members) {
    return std::string(R"({"rtc":")") + std::string(rtc) +
           R"(","offTime":"23:00","wakeTime":"7:05","confirm":")" + std::string(confirm) + "\"" +
           std::string(members) + "}";
  };
  const std::string phrase = "确认定时开关机";
  struct row {
    std::string body;
    std::string error;
  } bad[] = {
      {withDays("rtc0", phrase, R"(,"offDays":"mon")"), "关机日期不合法"},
      {withDays("rtc0", phrase, R"(,"offDays":[])"), "关机日期不合法"},
      {withDays("rtc0", phrase, R"(,"offDays":["mon","mon"])"), "关机日期不合法"},
      {withDays("rtc0", phrase, R"(,"offDays":["mon","Tue"])"), "关机日期不合法"},
      {withDays("rtc0", phrase, R"(,"offDays":[1])"), "关机日期不合法"},
      {withDays("rtc0", phrase, R"(,"offDays":{})"), "关机日期不合法"},
      {withDays("rtc0", phrase, R"(,"offDays":true)"), "关机日期不合法"},
      {withDays("rtc0", phrase, R"(,"wakeDays":["sun","xyz"])"), "开机日期不合法"},
      {withDays("rtc0", phrase, R"(,"wakeDays":[],"offDays":["mon"])"), "开机日期不合法"},
      // Both bad: the off days are named.
      {withDays("rtc0", phrase, R"(,"wakeDays":[],"offDays":[])"), "关机日期不合法"},
      // Earlier checks come first.
      {withDays("rtc9", phrase, R"(,"offDays":[])"), "RTC rtc9 不支持 wakealarm"},
      {withDays("rtc0", "no", R"(,"offDays":[])"), "请填写“确认定时开关机”后再提交"},
      {withDays("rtc0", phrase, R"(,"offDays":["mon",])"), "请求格式不正确"},
      {withDays("rtc0", phrase, R"(,"offDays":["mon"],"whenever":1)"), "请求格式不正确"},
  };
  for (const auto& row : bad) {
    reply r = call(schedule, "POST", row.body);
    EXPECT_EQ(r.Status, 400u) << row.body;
    EXPECT_EQ(r.body(), errorBody(row.error)) << row.body;
  }
  EXPECT_TRUE(commands().empty());
  EXPECT_FALSE(fs::exists(env_.scheduleFile()));

  struct good {
    std::string members;
    std::string reply;
    std::string stored;
  } goods[] = {
      // Thursday 10 December 2026, 10:00: off on Fridays and Saturdays, wake on Mondays.
      {R"(,"wakeDays":["mon"],"offDays":["sat","fri"])",
       "{\"offAt\":\"2026-12-11T23:00:00Z\",\"wakeAt\":\"2026-12-14T07:05:00Z\"}\n",
       R"({"rtc":"rtc0","wakeTime":"7:05","offTime":"23:00","enabled":true,"offDays":["fri","sat"],"wakeDays":["mon"]})"},
      // All seven days, or null, is no rule at all.
      {R"(,"offDays":["sun","mon","tue","wed","thu","fri","sat"],"wakeDays":null)",
       "{\"offAt\":\"2026-12-10T23:00:00Z\",\"wakeAt\":\"2026-12-11T07:05:00Z\"}\n",
       R"({"rtc":"rtc0","wakeTime":"7:05","offTime":"23:00","enabled":true})"},
      {R"(,"WAKEDAYS":["sat","sun"])",
       "{\"offAt\":\"2026-12-10T23:00:00Z\",\"wakeAt\":\"2026-12-12T07:05:00Z\"}\n",
       R"({"rtc":"rtc0","wakeTime":"7:05","offTime":"23:00","enabled":true,"wakeDays":["sat","sun"]})"},
  };
  for (const auto& g : goods) {
    reply r = call(schedule, "POST", withDays("rtc0", phrase, g.members));
    EXPECT_EQ(r.Status, 200u) << g.members;
    EXPECT_EQ(r.body(), g.reply) << g.members;
    EXPECT_EQ(readFile(env_.scheduleFile()), g.stored) << g.members;
    reply st = call(status, "GET");
    EXPECT_NE(st.body().find(",\"schedule\":" + g.stored + "}\n"), std::string::npos) << st.body();
  }
}

TEST_F(apiTest, ScheduleFailuresKeepThePreviousFile) {
  const std::string previous = R"({"rtc":"rtc0","wakeTime":"06:00","offTime":"22:00","enabled":true})";
  struct row {
    std::string tool;
    std::string output;
    std::string error;
  } rows[] = {
      {"nsenter", "  shutdown: not allowed\n", "取消旧关机计划失败：exit status 3: shutdown: not allowed"},
      {"rtcwake", "rtcwake: /dev/rtc0: Device or resource busy\n",
       "rtcwake 失败：exit status 3: rtcwake: /dev/rtc0: Device or resource busy"},
  };
  for (const auto& row : rows) {
    writeFile(env_.scheduleFile(), previous);
    fs::remove_all(root_ / "tools");
    toolFails(row.tool, 3, row.output);
    reply r = call(schedule, "POST", kGood);
    EXPECT_EQ(r.Status, 500u);
    EXPECT_EQ(r.body(), errorBody(row.error));
    EXPECT_EQ(readFile(env_.scheduleFile()), previous);
  }
}

TEST_F(apiTest, ScheduleSaveFailureIsReportedAfterArming) {
  fs::create_directories(root_ / "qorvix");
  writeFile(env_.VarDir, "not a directory");
  reply r = call(schedule, "POST", kGood);
  EXPECT_EQ(r.Status, 500u);
  EXPECT_EQ(r.body(), errorBody("计划已设置，但保存配置失败：mkdir " + env_.VarDir + ": not a directory"));
  EXPECT_EQ(commands().size(), 3u);
}

TEST_F(apiTest, CancelDisarmsEveryAlarmAndStoresTheEmptyRecord) {
  fs::create_symlink("rtc0", root_ / "dev/rtc");
  writeFile(root_ / "dev/rtc1", "");
  fs::create_symlink("missing", root_ / "dev/rtc7");
  fs::create_directories(root_ / "dev/rtc5");
  writeFile(env_.scheduleFile(), R"({"rtc":"rtc0","wakeTime":"06:00","offTime":"22:00","enabled":true})");
  reply r = call(cancel, "POST");
  EXPECT_EQ(r.Status, 204u);
  EXPECT_EQ(r.body(), "");
  EXPECT_EQ(r.ContentType, "");
  EXPECT_EQ(readFile(env_.scheduleFile()), R"({"rtc":"","wakeTime":"","offTime":"","enabled":false})");
  EXPECT_EQ(commands(), (std::vector<std::string>{
                            "nsenter -t 1 -m -u -i -n -p -- /sbin/shutdown -c",
                            "rtcwake -d " + env_.DevDir + "/rtc0 -m disable",
                            "rtcwake -d " + env_.DevDir + "/rtc1 -m disable",
                        }));
}

TEST_F(apiTest, CancelFailuresNameTheStepReached) {
  const std::string previous = R"({"rtc":"rtc0","wakeTime":"06:00","offTime":"22:00","enabled":true})";
  writeFile(root_ / "dev/rtc1", "");
  struct row {
    std::string tool;
    std::string error;
    size_t runs;
  } rows[] = {
      {"nsenter", "取消宿主机关机计划失败：exit status 1: no", 1},
      // The first failing run stops the clearing: rtc1 is never touched.
      {"rtcwake", "已取消关机计划，但清除 RTC 闹钟失败：rtcwake 失败：exit status 1: no", 2},
  };
  for (const auto& row : rows) {
    writeFile(env_.scheduleFile(), previous);
    fs::remove_all(root_ / "tools");
    fs::remove(root_ / "commands.log");
    toolFails(row.tool, 1, "no\n");
    reply r = call(cancel, "POST");
    EXPECT_EQ(r.Status, 500u);
    EXPECT_EQ(r.body(), errorBody(row.error));
    EXPECT_EQ(commands().size(), row.runs);
    EXPECT_EQ(readFile(env_.scheduleFile()), previous);
  }
  fs::remove_all(root_ / "tools");
  fs::remove_all(env_.VarDir);
  writeFile(env_.VarDir, "x");
  reply r = call(cancel, "POST");
  EXPECT_EQ(r.Status, 500u);
  EXPECT_EQ(r.body(), errorBody("已取消计划，但保存配置失败：mkdir " + env_.VarDir + ": not a directory"));
}

TEST_F(apiTest, StatusReportsDevicesTimeScheduleAndLiveAlarm) {
  writeFile(root_ / "dev/rtc10", "");
  fs::create_symlink("rtc0", root_ / "dev/rtc");
  writeFile(env_.RTCClassDir + "/rtc0/wakealarm", "86400\n");
  reply r = call(status, "GET");
  EXPECT_EQ(r.Status, 200u);
  EXPECT_EQ(r.body(),
            "{\"live\":{\"alarmSet\":false},\"now\":\"2026-12-10T10:00:00Z\",\"rtcs\":["
            "{\"name\":\"rtc\",\"wakeAlarm\":\"\"},{\"name\":\"rtc0\",\"wakeAlarm\":\"\"},"
            "{\"name\":\"rtc10\",\"wakeAlarm\":\"\"}],"
            "\"schedule\":{\"rtc\":\"\",\"wakeTime\":\"\",\"offTime\":\"\",\"enabled\":false}}\n");

  writeFile(env_.scheduleFile(), R"({"rtc":"rtc0","wakeTime":"7:05","offTime":"23:00","enabled":true})");
  now_.UnixNano += 500'000'000;  // fractions never show
  r = call(status, "GET");
  EXPECT_EQ(r.body(),
            "{\"live\":{\"alarmSet\":true,\"alarmAt\":\"1970-01-02T00:00:00Z\"},"
            "\"now\":\"2026-12-10T10:00:00Z\",\"rtcs\":["
            "{\"name\":\"rtc\",\"wakeAlarm\":\"\"},{\"name\":\"rtc0\",\"wakeAlarm\":\"\"},"
            "{\"name\":\"rtc10\",\"wakeAlarm\":\"\"}],"
            "\"schedule\":{\"rtc\":\"rtc0\",\"wakeTime\":\"7:05\",\"offTime\":\"23:00\",\"enabled\":true}}\n");

  fs::remove_all(root_ / "dev");
  r = call(status, "GET");
  EXPECT_EQ(r.Status, 500u);
  EXPECT_EQ(r.body(), errorBody("无法读取 RTC：open " + env_.DevDir + ": no such file or directory"));
}

// A postponed power-off and the sources the check could not read, only for
// the off instant still armed.
TEST_F(apiTest, StatusReportsThePostponement) {
  writeFile(env_.scheduleFile(), R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true})");
  writeFile(env_.RTCClassDir + "/rtc0/wakealarm", "\n");
  const int64_t off = 1796943600 * kSecond + 15 * kMinute;  // 23:15
  env_.Armed->set({off, off + 8 * kHour, off + 8 * kHour, armedCycle::reach::exact, armSource::start});
  struct row {
    postponedOff p;
    std::string live;
  } rows[] = {
      {{}, "{\"alarmSet\":false}"},
      {{off, off, "SSH 会话、进程 rsync", {}},
       "{\"alarmSet\":false,\"postponed\":{\"until\":\"2026-12-10T23:15:00Z\",\"reason\":\"SSH 会话、进程 rsync\"}}"},
      {{off, off, "SSH 会话", {"登录会话", "TCP 连接"}},
       "{\"alarmSet\":false,\"postponed\":{\"until\":\"2026-12-10T23:15:00Z\",\"reason\":\"SSH 会话\"},"
       "\"busyUnreadable\":[\"登录会话\",\"TCP 连接\"]}"},
      {{off, 0, "", {"进程列表"}}, "{\"alarmSet\":false,\"busyUnreadable\":[\"进程列表\"]}"},
      // Armed again since: stale.
      {{off - 15 * kMinute, off - 15 * kMinute, "SSH 会话", {"进程列表"}}, "{\"alarmSet\":false}"},
  };
  for (const row& w : rows) {
    env_.Postponed->set(w.p);
    const std::string body(call(status, "GET").body());
    EXPECT_EQ(body.substr(0, body.find(",\"now\"")), "{\"live\":" + w.live) << w.live;
  }
}

// The host's pending power-off, as systemd records it, and the alarm's reach.
TEST_F(apiTest, StatusReportsThePendingPowerOffAndTheAlarmReach) {
  writeFile(env_.scheduleFile(), R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true})");
  writeFile(env_.RTCClassDir + "/rtc0/wakealarm", "\n");
  const std::string tail =
      "\"now\":\"2026-12-10T10:00:00Z\",\"rtcs\":[{\"name\":\"rtc0\",\"wakeAlarm\":\"\"}],"
      "\"schedule\":{\"rtc\":\"rtc0\",\"wakeTime\":\"07:30\",\"offTime\":\"23:00\",\"enabled\":true}}\n";
  writeFile(env_.ScheduledShutdownFile, "USEC=1796943600000000\nWARN_WALL=1\nMODE=poweroff\n");
  EXPECT_EQ(call(status, "GET").body(),
            "{\"live\":{\"alarmSet\":false,\"offAt\":\"2026-12-10T23:00:00Z\"}," + tail);
  env_.Armed->set({1, 2, 3, armedCycle::reach::passThrough, armSource::start});
  EXPECT_EQ(call(status, "GET").body(),
            "{\"live\":{\"alarmSet\":false,\"offAt\":\"2026-12-10T23:00:00Z\","
            "\"alarmReach\":\"passThrough\"}," + tail);
  env_.Armed->set({1, 2, 0, armedCycle::reach::deferred, armSource::page});
  fs::remove(env_.ScheduledShutdownFile);
  EXPECT_EQ(call(status, "GET").body(), "{\"live\":{\"alarmSet\":false,\"alarmReach\":\"deferred\"}," + tail);
  // A cancelled schedule has no reach to speak of.
  writeFile(env_.scheduleFile(), R"({"rtc":"","wakeTime":"","offTime":"","enabled":false})");
  EXPECT_EQ(call(status, "GET").body().substr(0, 31), "{\"live\":{\"alarmSet\":false},\"now");
}

TEST_F(apiTest, PendingPowerOffReadsOnlyAUsecLine) {
  const struct {
    std::string content;
    const char* want;
  } rows[] = {
      {"USEC=1796943600000000\n", "2026-12-10T23:00:00Z"},
      {"MODE=poweroff\nUSEC=1796943600999999\n", "2026-12-10T23:00:00Z"},
      {"USEC=1796943600000000", "2026-12-10T23:00:00Z"},
      {"MODE=poweroff\n", ""},
      {"", ""},
      {"USEC=\n", ""},
      {"USEC=abc\n", ""},
      {"USEC=0\n", ""},
      {"USEC=-5\n", ""},
      {"USEC=99999999999999999999\n", ""},
      {"XUSEC=1796943600000000\n", ""},
  };
  for (const auto& row : rows) {
    writeFile(env_.ScheduledShutdownFile, row.content);
    EXPECT_EQ(pendingPowerOff(env_), row.want) << row.content;
  }
  fs::remove(env_.ScheduledShutdownFile);
  EXPECT_EQ(pendingPowerOff(env_), "");
}

TEST_F(apiTest, LiveAlarmReadsAnyValueWithoutFailing) {
  dailySchedule s{"rtc0", "07:00", "23:00", true};
  const std::string path = env_.RTCClassDir + "/rtc0/wakealarm";
  struct row {
    const char* tz;
    std::string content;
    std::string json;
  } rows[] = {
      {"UTC", "", R"({"alarmSet":false})"},
      {"UTC", "\n", R"({"alarmSet":false})"},
      {"UTC", "86400\n", R"({"alarmSet":true,"alarmAt":"1970-01-02T00:00:00Z"})"},
      {"Asia/Shanghai", "86400\n", R"({"alarmSet":true,"alarmAt":"1970-01-02T08:00:00+08:00"})"},
      {"UTC", "+86400", R"({"alarmSet":true,"alarmAt":"1970-01-02T00:00:00Z"})"},
      {"UTC", " -1 \n", R"({"alarmSet":true,"alarmAt":"1969-12-31T23:59:59Z"})"},
      {"UTC", "253402300799", R"({"alarmSet":true,"alarmAt":"9999-12-31T23:59:59Z"})"},
      {"UTC", "253402300800", R"({"alarmSet":false,"message":"RTC 闹钟状态解析失败"})"},
      {"UTC", "9223372036854775807", R"({"alarmSet":false,"message":"RTC 闹钟状态解析失败"})"},
      {"UTC", "-9223372036854775808", R"({"alarmSet":false,"message":"RTC 闹钟状态解析失败"})"},
      {"UTC", "9223372036854775808", R"({"alarmSet":false,"message":"RTC 闹钟状态解析失败"})"},
      {"UTC", "abc", R"({"alarmSet":false,"message":"RTC 闹钟状态解析失败"})"},
      {"UTC", "1 2", R"({"alarmSet":false,"message":"RTC 闹钟状态解析失败"})"},
      {"UTC", "+-1", R"({"alarmSet":false,"message":"RTC 闹钟状态解析失败"})"},
      {"UTC", "-", R"({"alarmSet":false,"message":"RTC 闹钟状态解析失败"})"},
      {"UTC", "0x10", R"({"alarmSet":false,"message":"RTC 闹钟状态解析失败"})"},
  };
  for (const auto& row : rows) {
    scopedZone zone(row.tz);
    writeFile(path, row.content);
    EXPECT_EQ(toJSON(liveAlarm(env_, s)), row.json) << row.content;
  }
  fs::remove(path);
  EXPECT_EQ(toJSON(liveAlarm(env_, s)),
            "{\"alarmSet\":false,\"message\":\"无法读取 RTC 闹钟状态：open " + path +
                ": no such file or directory\"}");
  writeFile(path, "86400");
  // A NUL byte in a stored name would cut the path short, at rtc0's own
  // alarm here; the whole path is named in the message instead.
  for (const std::string& name : {"rtc0/wakealarm\0"s, "\0"s, "rtc\0"s}) {
    const liveStatus live = liveAlarm(env_, {name, "07:00", "23:00", true});
    EXPECT_FALSE(live.AlarmSet);
    EXPECT_EQ(live.Message,
              "无法读取 RTC 闹钟状态：open " + env_.RTCClassDir + "/" + name + "/wakealarm: invalid argument");
  }
  EXPECT_EQ(toJSON(liveAlarm(env_, {"rtc0", "07:00", "23:00", false})), R"({"alarmSet":false})");
  EXPECT_EQ(toJSON(liveAlarm(env_, {"", "07:00", "23:00", true})), R"({"alarmSet":false})");
}

// With adjtime saying LOCAL the RTC keeps local time and the kernel's
// wakealarm holds local wall-clock seconds; anything else keeps UTC.
TEST_F(apiTest, LiveAlarmFollowsTheRTCsScale) {
  const dailySchedule s{"rtc0", "07:30", "23:00", true};
  const std::string winter = "1797406200\n";  // 2026-12-16T07:30:00 read as UTC
  const std::string summer = "1782891000\n";  // 2026-07-01T07:30:00 read as UTC
  const char* kLocal = "0.0 0 0.0\n0\nLOCAL\n";
  struct row {
    const char* tz;
    const char* adjtime;  // nullptr: no file
    std::string wakealarm;
    std::string alarmAt;
  } rows[] = {
      {"Asia/Shanghai", kLocal, winter, "2026-12-16T07:30:00+08:00"},
      {"Asia/Shanghai", "0.0 0 0.0\n0\nLOCAL", winter, "2026-12-16T07:30:00+08:00"},
      {"Asia/Shanghai", "0.000000 1797406200 0.000000\r\n1797406200\r\nLOCAL \r\n", winter,
       "2026-12-16T07:30:00+08:00"},
      {"Asia/Shanghai", "0.0 0 0.0\n0\nUTC\n", winter, "2026-12-16T15:30:00+08:00"},
      {"Asia/Shanghai", nullptr, winter, "2026-12-16T15:30:00+08:00"},
      {"Asia/Shanghai", "", winter, "2026-12-16T15:30:00+08:00"},
      {"Asia/Shanghai", "LOCAL\n", winter, "2026-12-16T15:30:00+08:00"},
      {"Asia/Shanghai", "0.0 0 0.0\nLOCAL\n", winter, "2026-12-16T15:30:00+08:00"},
      {"Asia/Shanghai", "0.0 0 0.0\n0\nlocal\n", winter, "2026-12-16T15:30:00+08:00"},
      // rtcwake, which sets the alarm, reads the line's beginning alone.
      {"Asia/Shanghai", "0.0 0 0.0\n0\nLOCALTIME\n", winter, "2026-12-16T07:30:00+08:00"},
      {"Asia/Shanghai", "0.0 0 0.0\n0\n LOCAL\n", winter, "2026-12-16T15:30:00+08:00"},
      {"Asia/Shanghai", "0.0 0 0.0\n0\nUTC\nLOCAL\n", winter, "2026-12-16T15:30:00+08:00"},
      // The offset of the alarm's own date counts.
      {"Europe/Berlin", kLocal, winter, "2026-12-16T07:30:00+01:00"},
      {"Europe/Berlin", kLocal, summer, "2026-07-01T07:30:00+02:00"},
      {"America/New_York", kLocal, summer, "2026-07-01T07:30:00-04:00"},
      {"UTC", kLocal, winter, "2026-12-16T07:30:00Z"},
  };
  const fs::path adjtime = env_.AdjtimeFile;
  for (const auto& row : rows) {
    scopedZone zone(row.tz);
    fs::remove(adjtime);
    if (row.adjtime) writeFile(adjtime, row.adjtime);
    writeFile(env_.RTCClassDir + "/rtc0/wakealarm", row.wakealarm);
    EXPECT_EQ(toJSON(liveAlarm(env_, s)), R"({"alarmSet":true,"alarmAt":")" + row.alarmAt + "\"}")
        << row.tz << " " << (row.adjtime ? row.adjtime : "(no file)");
  }
  // An adjtime that cannot be read counts as UTC; no alarm stays no alarm.
  scopedZone shanghai("Asia/Shanghai");
  fs::remove(adjtime);
  fs::create_directories(adjtime);
  EXPECT_EQ(toJSON(liveAlarm(env_, s)), R"({"alarmSet":true,"alarmAt":"2026-12-16T15:30:00+08:00"})");
  fs::remove(adjtime);
  writeFile(adjtime, kLocal);
  writeFile(env_.RTCClassDir + "/rtc0/wakealarm", "\n");
  EXPECT_EQ(toJSON(liveAlarm(env_, s)), R"({"alarmSet":false})");
  writeFile(env_.RTCClassDir + "/rtc0/wakealarm", "x");
  EXPECT_EQ(toJSON(liveAlarm(env_, s)), R"({"alarmSet":false,"message":"RTC 闹钟状态解析失败"})");
}

}  // namespace
}  // namespace noctwake
