/*
 * Exercises the HTTP handlers end to end against a throwaway host, checking the reply, the
 * commands that reached the host and the schedule file left on disk. The first fixture builds that
 * host in a temporary folder and drives a handler through its head, body and host steps in one
 * call; the clock, the tool results and the device files are plain state a test changes between
 * calls. The free functions that read the live alarm and the pending power-off are also tested
 * directly against the same folder. The second fixture starts from a stored daily rule, for the
 * requests that change the next night, pause, or go away. Expected instants follow from a fixed
 * Thursday, 10:00 UTC, so a change to the clock or the sample submission shifts nearly all of
 * them.
 */
#include "service/api.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "json/json.h"
#include "history/history.h"
#include "history/nights.h"
#include "keeper/arm.h"
#include "schedule/schedule_file.h"

namespace noctwake {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Gives the exact bytes, with no newline translation, since tests compare stored records byte for
// byte. A missing file reads as an empty string, so a comparison with a record fails rather than
// throws.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent folders first, so a test can write under tools or etc without preparing them.
// An existing file is replaced, never appended to.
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
  // Nothing but rtc0 exists at the start: no schedule folder, no adjtime, no wakealarm file and no
  // pending power-off. A test that needs one of these writes it, and a test that leaves it out
  // checks how its absence is handled.
  void SetUp() override {
    env_.DevDir = root_ / "dev";
    env_.RTCClassDir = root_ / "sys/class/rtc";
    env_.VarDir = root_ / "qorvix/var";
    env_.AdjtimeFile = root_ / "etc/adjtime";  // missing unless a test writes it
    env_.ScheduledShutdownFile = root_ / "run/scheduled";  // likewise
    // The search path holds the temporary bin folder alone, so the handlers find the two fake
    // tools there and the real rtcwake and nsenter are never started.
    env_.SearchPath = (root_ / "bin").string();
    // Reads now_ at each call instead of capturing its value, so a test moves the clock by
    // assigning to now_ between two requests.
    env_.Now = [this] { return now_; };
    fs::create_directories(env_.DevDir);
    fs::create_directories(env_.RTCClassDir);
    writeFile(root_ / "dev/rtc0", "");
    // Each fake looks up its behaviour when it runs, in tools/<name>.out and tools/<name>.exit.
    // With neither file it prints nothing and exits 0. This lets a test change a tool's result
    // after SetUp, and removing the tools folder brings back success.
    for (const char* tool : {"rtcwake", "nsenter"}) {
      writeFakeTool((root_ / "bin" / tool).string(), (root_ / "commands.log").string(),
                    "d=" + (root_ / "tools" / tool).string() + "\n"
                    "[ -f \"$d.out\" ] && cat \"$d.out\"\n"
                    "[ -f \"$d.exit\" ] && exit \"$(cat \"$d.exit\")\"\n"
                    "exit 0");
    }
    now_ = {int64_t{1796896800} * kSecond, true};  // 2026-12-10T10:00:00Z
  }

  // The failure lasts until its files are removed and hits every run of that tool, so with nsenter
  // the first step that uses it fails. Removing just the .exit file makes the tool succeed again
  // while it still prints the old output.
  void toolFails(const std::string& tool, int status, const std::string& output) {
    writeFile(root_ / "tools" / (tool + ".exit"), std::to_string(status));
    writeFile(root_ / "tools" / (tool + ".out"), output);
  }
  // Returns the tool runs in the order they happened, one line each. A log that does not exist
  // gives an empty list, which is how tests prove that nothing reached the host. The log grows
  // over a whole test, so loops that count runs remove it first.
  std::vector<std::string> commands() const {
    std::vector<std::string> lines;
    std::ifstream in(root_ / "commands.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  using headerList = std::vector<std::pair<std::string, std::string>>;
  // Compares names without regard to case, as HTTP header names require, and returns the first
  // match. The view points into the list behind ctx, so it is valid no longer than that list.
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
  reply call(void (*handler)(reply&, const request&, cycle&), std::string_view method,
             std::string_view body = "", headerList headers = {}) {
    request req;
    req.Method = method;
    req.HeaderLookup = &apiTest::lookup;
    // headers is this call's own parameter, so the pointer stays good through all three steps,
    // which finish before the function returns.
    req.HeaderCtx = &headers;
    reply r;
    handler(r, req, cycle_);
    // Without a body step the body is never handed over, and the reply stands as the head step
    // left it.
    if (r.ReadBody) {
      // Cuts the body at the limit kBodyKeep names, so the handler sees the beginning alone of an
      // overlong body. A shorter body passes whole, because substr stops at the end.
      req.Body = body.substr(0, kBodyKeep);
      // The callback receives r itself, so it is moved out and the member cleared before it runs:
      // it may then set members of r without overwriting the function being executed. The explicit
      // nullptr is needed because a moved-from callable is not guaranteed to be empty.
      auto next = std::move(r.ReadBody);
      r.ReadBody = nullptr;
      next(r, req);
    }
    // Tested after the body step because either earlier step may have set it. It runs in line, so
    // the reply is final and the commands are logged by the time call returns.
    if (r.HostStep) {
      auto step = std::move(r.HostStep);
      r.HostStep = nullptr;
      step(r);
    }
    return r;
  }

  tempDir tmp_{"noctwake-api"};
  // Initialised from tmp_, and so declared after it; members are built in declaration order and
  // destroyed in reverse.
  fs::path root_{tmp_.path()};
  // Pins the local zone, so 23:00 in a schedule is 23:00Z in the expected replies. Tests about
  // zones put their own scopedZone on top.
  scopedZone zone_{"UTC"};
  hostEnv env_;
  // Built before SetUp fills env_ in. The handlers reach the environment through this object
  // alone, so the tests depend on it seeing the values env_ gets later, and env_ has to be
  // declared before it.
  cycle cycle_{env_};
  instant now_;
};

// A complete, valid submission. The wake time has a one-digit hour on purpose: it is accepted, and
// the stored record keeps the spelling 7:05 instead of padding it. The stored member order also
// differs from the order here.
const std::string kGood =
    R"({"rtc":"rtc0","offTime":"23:00","wakeTime":"7:05","confirm":"确认定时开关机"})";

// Inserts the text without escaping, so it fits messages free of quotes, backslashes and control
// characters. Messages that contain JSON examples need errorOf in planTest, which escapes them.
std::string errorBody(std::string_view text) { return "{\"error\":\"" + std::string(text) + "\"}\n"; }

// Each request carries a body that would be accepted, so the method alone explains the refusal.
// Methods compare with case, hence get and post are refused, and HEAD does not count as GET.
TEST_F(apiTest, MethodsOtherThanTheirOwnAreRefused) {
  struct row {
    void (*handler)(reply&, const request&, cycle&);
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
  // Checked once after the loop: the log and the schedule file would keep a trace of any row that
  // had got through.
  EXPECT_TRUE(commands().empty());
  EXPECT_FALSE(fs::exists(env_.scheduleFile()));
}

// Fixes which message wins when several things are wrong. The order is decoding, required members,
// the phrase, wake time, off time, RTC name, RTC device, busy rule, jobs. A row with two faults,
// such as wake 7:5 with off 24:00, expects the message of the earlier check. rtc9 is a well-formed
// name without a device, which separates the name check from the device check.
TEST_F(apiTest, ScheduleChecksRunInOrder) {
  // Long enough to carry any body past 4096 bytes. What follows the first complete object is
  // ignored, so the row that ends in it is still accepted.
  const std::string pad(4096, ' ');
  std::string closesAt4096 = kGood;
  // Pads just after the opening brace, where JSON allows blanks, so the closing brace becomes byte
  // 4096 exactly. That body is accepted even with more text behind it; one leading space moves the
  // brace to byte 4097 and the object then counts as incomplete.
  closesAt4096.insert(1, 4096 - kGood.size(), ' ');
  // The two boundary rows mean nothing if the length is off by one, so the test stops here in that
  // case.
  ASSERT_EQ(closesAt4096.size(), 4096u);
  // The last accepted rows concern member names. They match without regard to case, including the
  // Kelvin sign (bytes e2 84 aa), which folds to k in wakeTime. For a repeated name the later
  // value counts, but null leaves the earlier one in place: rtc9, rtc0, null ends as rtc0.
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
      // Then the jobs.
      {R"({"rtc":"rtc0","wakeTime":"07:00","offTime":"23:00","confirm":"确认定时开关机","whenBusy":1,"jobs":1})",
       400, "“使用中推迟”设置格式不正确"},
      {R"({"rtc":"rtc0","wakeTime":"07:00","offTime":"23:00","confirm":"确认定时开关机","jobs":["a.timer"]})", 400,
       "“开机任务”设置格式不正确"},
      {R"({"rtc":"rtc0","wakeTime":"07:00","offTime":"23:00","confirm":"确认定时开关机",)"
       R"("jobs":{"timers":["--help.timer;reboot"]}})",
       400, "“开机任务”的定时器必须是互不重复的 systemd 定时器名（以 .timer 结尾，只含单元名允许的字符）"},
      {R"({"rtc":"rtc0","wakeTime":"07:00","offTime":"23:00","confirm":"确认定时开关机",)"
       R"("jobs":{"windows":[{"time":"25:00","minutes":5}]}})",
       400, "“开机任务”的时段必须有 HH:MM 格式的时间和 1 到 1440 之间的分钟数，日期为 mon 到 sun 中互不重复的名称"},
      {R"({"rtc":"rtc0","wakeTime":"07:00","offTime":"23:00","confirm":"确认定时开关机","jobs":null})", 200, ""},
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
    // Refusals and acceptances alike are JSON, unlike the plain text of a 405.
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
  // Its first character takes three bytes in UTF-8. The row with substr(3) drops that character
  // and puts back its first two bytes alone, which gives a truncated sequence in front of an
  // otherwise correct phrase.
  const std::string phrase = "确认定时开关机";
  // An empty error means the body is accepted. Besides replacement characters, the rows cover an
  // escaped NUL, which survives decoding and fails the RTC name check, and stray bytes after the
  // closing brace, which are not read. With an empty rtc and an odd phrase, the required-member
  // message still comes first.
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

// Sec-Fetch-Site decides when it is present: same-origin and none pass, even beside a foreign
// Origin, while cross-site and same-site are refused. Without it, Origin must name the same host
// and port as Host, ignoring case; nas:3001 against nas:3000 is refused, and so is the literal
// null. A request with neither header passes, as one from a plain command-line client would.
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
      // An accepted row leaves commands behind, which would make the check for an empty log fail
      // in the next refused row. Removing a log that does not exist is no error.
      fs::remove(root_ / "commands.log");
      reply r = call(handler, "POST", kGood, row.headers);
      if (row.refused) {
        EXPECT_EQ(r.Status, 403u);
        EXPECT_EQ(r.body(), errorBody("已拒绝跨站请求"));
        EXPECT_TRUE(commands().empty());
      } else {
        // cancel answers 204 without a body, schedule answers 200 with the next instants. cancel
        // succeeds here with a submission as its body, and elsewhere with none.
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
  // The record drops the phrase, adds enabled, has its own member order and ends without a
  // newline. The whole file is compared, because other tests and the status reply rely on this
  // exact text.
  EXPECT_EQ(readFile(env_.scheduleFile()),
            R"({"rtc":"rtc0","wakeTime":"7:05","offTime":"23:00","enabled":true})");
  std::string dev = (env_.DevDir + "/rtc0");
  // The old power-off is cancelled first, then the alarm is set, and the new power-off comes last.
  // The alarm is given in epoch seconds: 1796972700 is 07:05 on 11 December. The power-off is
  // given in minutes from now: 10:00 to 23:00 is 13 hours, or 780.
  EXPECT_EQ(commands(), (std::vector<std::string>{
                            "nsenter -t 1 -m -u -i -n -p -- /sbin/shutdown -c",
                            "rtcwake -d " + dev + " -m no -t 1796972700",
                            "nsenter -t 1 -m -u -i -n -p -- /sbin/shutdown -h +780",
                        }));
}

TEST_F(apiTest, ScheduleStoresTheBusyRuleOnlyWhenOn) {
  // Left open after a comma, so each row adds its member and the loop adds the closing brace.
  const std::string head = R"({"rtc":"rtc0","offTime":"23:00","wakeTime":"7:05","confirm":"确认定时开关机",)";
  // A rule that names any source is stored whole, with the members left out written as false or an
  // empty list. A rule with sessions off and no ports or processes asks for nothing, so the record
  // is the same as without whenBusy.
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
  // The two messages differ in the member they name, which lets the rows show that the off days
  // are checked before the wake days, whatever their order in the body.
  const std::string kOffRule =
      "关机日期不合法：offDays 必须是由 mon、tue、wed、thu、fri、sat、sun 中互不重复的名称组成的数组（空数组表示每天）";
  const std::string kWakeRule =
      "开机日期不合法：wakeDays 必须是由 mon、tue、wed、thu、fri、sat、sun 中互不重复的名称组成的数组（空数组表示每天）";
  // members begins with a comma and follows the phrase, so an empty string would still give a
  // valid body. rtc and confirm are parameters so that a row can make an earlier check fail
  // together with a bad day list.
  auto withDays = [](std::string_view rtc, std::string_view confirm, std::string_view members) {
    return std::string(R"({"rtc":")") + std::string(rtc) +
           R"(","offTime":"23:00","wakeTime":"7:05","confirm":")" + std::string(confirm) + "\"" +
           std::string(members) + "}";
  };
  const std::string phrase = "确认定时开关机";
  // Day names are exact, so Tue is refused, although the member names themselves match in any
  // case. A trailing comma or an unknown member fails in decoding, before the days are looked at.
  struct row {
    std::string body;
    std::string error;
  } bad[] = {
      {withDays("rtc0", phrase, R"(,"offDays":"mon")"), kOffRule},
      {withDays("rtc0", phrase, R"(,"offDays":["mon","mon"])"), kOffRule},
      {withDays("rtc0", phrase, R"(,"offDays":["mon","Tue"])"), kOffRule},
      {withDays("rtc0", phrase, R"(,"offDays":[1])"), kOffRule},
      {withDays("rtc0", phrase, R"(,"offDays":{})"), kOffRule},
      {withDays("rtc0", phrase, R"(,"offDays":true)"), kOffRule},
      {withDays("rtc0", phrase, R"(,"wakeDays":["sun","xyz"])"), kWakeRule},
      {withDays("rtc0", phrase, R"(,"wakeDays":[""],"offDays":["mon"])"), kWakeRule},
      // Both bad: the off days are named.
      {withDays("rtc0", phrase, R"(,"wakeDays":["x"],"offDays":["y"])"), kOffRule},
      // Earlier checks come first.
      {withDays("rtc9", phrase, R"(,"offDays":["x"])"), "RTC rtc9 不支持 wakealarm"},
      {withDays("rtc0", "no", R"(,"offDays":["x"])"), "请填写“确认定时开关机”后再提交"},
      {withDays("rtc0", phrase, R"(,"offDays":["mon",])"), "请求格式不正确"},
      {withDays("rtc0", phrase, R"(,"offDays":["mon"],"whenever":1)"), "请求格式不正确"},
  };
  for (const auto& row : bad) {
    reply r = call(schedule, "POST", row.body);
    EXPECT_EQ(r.Status, 400u) << row.body;
    EXPECT_EQ(r.body(), errorBody(row.error)) << row.body;
  }
  // Every row above was refused, so a single run or a schedule file here means that something
  // acted before the day checks were done.
  EXPECT_TRUE(commands().empty());
  EXPECT_FALSE(fs::exists(env_.scheduleFile()));

  // The wake is the first allowed one after the off, not after now. In the first row the off days
  // are Friday and Saturday, so the off is Friday the 11th at 23:00, and the Monday wake falls on
  // the 14th. With an off every day and wakes on the weekend, the off is tonight and the host
  // sleeps until Saturday the 12th. Days are stored in week order, whatever order was sent.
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
      // No day listed means every day, as on the page.
      {R"(,"offDays":[],"wakeDays":[])",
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
    // The status repeats the stored record as its last member. Searching for the text up to the
    // final brace and newline also catches a member added after it.
    EXPECT_NE(st.body().find(",\"schedule\":" + g.stored + "}\n"), std::string::npos) << st.body();
  }
}

// A day's own times: checked after the day lists and before the busy rule;
// stored only when some day has one.
TEST_F(apiTest, ScheduleDayTimes) {
  // members starts with a comma, as it follows the phrase directly.
  auto body = [](std::string_view members) {
    return std::string(R"({"rtc":"rtc0","offTime":"23:00","wakeTime":"7:05","confirm":"确认定时开关机")") +
           std::string(members) + "}";
  };
  // Used when the member is not an object, has a key that is no day name, or has a value that is
  // no string. A string that is not a clock time gets a message naming its day instead, so the
  // shape is settled first.
  const std::string offShape =
      "每日关机时间不合法：offTimes 必须是对象，键为 mon、tue、wed、thu、fri、sat、sun，值为 HH:MM 格式的时间";
  const std::string wakeShape =
      "每日开机时间不合法：wakeTimes 必须是对象，键为 mon、tue、wed、thu、fri、sat、sun，值为 HH:MM 格式的时间";
  // The last rows fix the order: day lists, then off times, then wake times, then the busy rule.
  // Clock strings are not trimmed, so a leading blank is refused, and an empty string counts as a
  // bad time, not as an absent one.
  struct row {
    std::string members;
    std::string error;
  } bad[] = {
      {R"(,"offTimes":"01:00")", offShape},
      {R"(,"offTimes":["01:00"])", offShape},
      {R"(,"offTimes":{"saturday":"01:00"})", offShape},
      {R"(,"offTimes":{"sat":100})", offShape},
      {R"(,"offTimes":{"sat":{"at":"01:00"}})", offShape},
      {R"(,"wakeTimes":true)", wakeShape},
      {R"(,"wakeTimes":{"sun":"9:30","xyz":"9:30"})", wakeShape},
      {R"(,"offTimes":{"sat":"1:0"})", "周六的关机时间（offTimes.sat）必须是 HH:MM 格式"},
      {R"(,"offTimes":{"mon":"24:00"})", "周一的关机时间（offTimes.mon）必须是 HH:MM 格式"},
      {R"(,"wakeTimes":{"sun":""})", "周日的开机时间（wakeTimes.sun）必须是 HH:MM 格式"},
      {R"(,"wakeTimes":{"wed":" 07:00"})", "周三的开机时间（wakeTimes.wed）必须是 HH:MM 格式"},
      // The off member is named first; the day lists come before, the busy rule after.
      {R"(,"wakeTimes":{"sun":"x"},"offTimes":{"sat":"y"})", "周六的关机时间（offTimes.sat）必须是 HH:MM 格式"},
      {R"(,"offTimes":{"sat":"y"},"offDays":["x"])",
       "关机日期不合法：offDays 必须是由 mon、tue、wed、thu、fri、sat、sun 中互不重复的名称组成的数组（空数组表示每天）"},
      {R"(,"offTimes":{"sat":"y"},"whenBusy":7)", "周六的关机时间（offTimes.sat）必须是 HH:MM 格式"},
  };
  for (const auto& row : bad) {
    reply r = call(schedule, "POST", body(row.members));
    EXPECT_EQ(r.Status, 400u) << row.members;
    EXPECT_EQ(r.body(), errorBody(row.error)) << row.members;
  }
  EXPECT_TRUE(commands().empty());
  EXPECT_FALSE(fs::exists(env_.scheduleFile()));

  // A day's own time replaces the common one for that day. In the first row Thursday's off is
  // 1:00, already past at 10:00, and 23:00 does not apply to Thursday any more, so the next off is
  // Friday 01:00 and Friday's own wake at 09:30 follows. Keys are stored in lower case and in week
  // order, null days are dropped, and a member left with no day is not stored.
  struct good {
    std::string members;
    std::string reply;
    std::string stored;
  } goods[] = {
      // Thursday 10 December 2026, 10:00. Thursday's own off at 01:00 has
      // passed; Friday's own 01:00 is the night from Thursday to Friday.
      {R"(,"offTimes":{"fri":"01:00","thu":"1:00"},"wakeTimes":{"fri":"09:30"})",
       "{\"offAt\":\"2026-12-11T01:00:00Z\",\"wakeAt\":\"2026-12-11T09:30:00Z\"}\n",
       R"({"rtc":"rtc0","wakeTime":"7:05","offTime":"23:00","enabled":true,)"
       R"("offTimes":{"thu":"1:00","fri":"01:00"},"wakeTimes":{"fri":"09:30"}})"},
      // Keys in other case, and null days, as elsewhere; an empty object is no member.
      {R"(,"OffTimes":{"SAT":"00:30","sun":null},"wakeTimes":{})",
       "{\"offAt\":\"2026-12-10T23:00:00Z\",\"wakeAt\":\"2026-12-11T07:05:00Z\"}\n",
       R"({"rtc":"rtc0","wakeTime":"7:05","offTime":"23:00","enabled":true,"offTimes":{"sat":"00:30"}})"},
      {R"(,"offTimes":null,"wakeTimes":{"mon":null})",
       "{\"offAt\":\"2026-12-10T23:00:00Z\",\"wakeAt\":\"2026-12-11T07:05:00Z\"}\n",
       R"({"rtc":"rtc0","wakeTime":"7:05","offTime":"23:00","enabled":true})"},
  };
  for (const auto& g : goods) {
    reply r = call(schedule, "POST", body(g.members));
    EXPECT_EQ(r.Status, 200u) << g.members << r.body();
    EXPECT_EQ(r.body(), g.reply) << g.members;
    EXPECT_EQ(readFile(env_.scheduleFile()), g.stored) << g.members;
    reply st = call(status, "GET");
    EXPECT_NE(st.body().find(",\"schedule\":" + g.stored + "}\n"), std::string::npos) << st.body();
  }
}

// Each tool in turn fails with status 3. The message gives the step, the exit status and the
// tool's output with surrounding blanks and the newline trimmed. The stored record must stay as it
// was, since it is written after the host steps have succeeded.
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
    // Clears the failure of the row before; otherwise nsenter would still fail first and the
    // rtcwake row would never reach its own step.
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
  // A regular file in place of the schedule folder makes creating that folder fail, which breaks
  // the saving and nothing before it.
  writeFile(env_.VarDir, "not a directory");
  reply r = call(schedule, "POST", kGood);
  EXPECT_EQ(r.Status, 500u);
  EXPECT_EQ(r.body(), errorBody("计划已设置，但保存配置失败：mkdir " + env_.VarDir + ": not a directory"));
  // All three host commands ran before the save was tried. The alarm and the power-off are
  // therefore set although the reply is a 500, and the message says so.
  EXPECT_EQ(commands().size(), 3u);
}

// Disarms each real device once. The link rtc points to rtc0 and would disarm it twice, rtc7 leads
// nowhere and rtc5 is a folder, so none of these three appears among the commands; rtc1 does,
// although the schedule never named it.
TEST_F(apiTest, CancelDisarmsEveryAlarmAndStoresTheEmptyRecord) {
  fs::create_symlink("rtc0", root_ / "dev/rtc");
  writeFile(root_ / "dev/rtc1", "");
  fs::create_symlink("missing", root_ / "dev/rtc7");
  fs::create_directories(root_ / "dev/rtc5");
  writeFile(env_.scheduleFile(), R"({"rtc":"rtc0","wakeTime":"06:00","offTime":"22:00","enabled":true})");
  reply r = call(cancel, "POST");
  EXPECT_EQ(r.Status, 204u);
  EXPECT_EQ(r.body(), "");
  // A 204 has no body, and so no content type either.
  EXPECT_EQ(r.ContentType, "");
  // Cancelling overwrites the record with empty values instead of deleting the file.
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
    // Runs logged up to and including the failing one. A failing nsenter stops at 1; a failing
    // rtcwake gives 2, the cancelled shutdown and the attempt on rtc0.
    size_t runs;
  } rows[] = {
      {"nsenter", "取消宿主机关机计划失败：exit status 1: no", 1},
      // The first failing run stops the clearing: rtc1 is never touched.
      {"rtcwake", "已取消关机计划，但清除 RTC 闹钟失败：rtcwake 失败：exit status 1: no", 2},
  };
  for (const auto& row : rows) {
    writeFile(env_.scheduleFile(), previous);
    fs::remove_all(root_ / "tools");
    // The count is per row, so the log has to start empty each time.
    fs::remove(root_ / "commands.log");
    toolFails(row.tool, 1, "no\n");
    reply r = call(cancel, "POST");
    EXPECT_EQ(r.Status, 500u);
    EXPECT_EQ(r.body(), errorBody(row.error));
    EXPECT_EQ(commands().size(), row.runs);
    EXPECT_EQ(readFile(env_.scheduleFile()), previous);
  }
  // For the last case the tools work again and just the saving fails. VarDir is a real folder by
  // now, because the rows stored a record in it, and it must go before a file can take its place.
  fs::remove_all(root_ / "tools");
  fs::remove_all(env_.VarDir);
  writeFile(env_.VarDir, "x");
  reply r = call(cancel, "POST");
  EXPECT_EQ(r.Status, 500u);
  EXPECT_EQ(r.body(), errorBody("已取消计划，但保存配置失败：mkdir " + env_.VarDir + ": not a directory"));
}

// The list contains links as well, so rtc appears beside rtc0, although cancelling passes it over.
// An alarm sits in the sysfs file from the start, yet the first reply says none is set, because no
// schedule is stored that would name a device to ask.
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

  // With an enabled record the same file is read and counts: 86400 seconds after the epoch is the
  // start of 2 January 1970. The wakeAlarm members of the list stay empty; the alarm is reported
  // under live.
  writeFile(env_.scheduleFile(), R"({"rtc":"rtc0","wakeTime":"7:05","offTime":"23:00","enabled":true})");
  now_.UnixNano += 500'000'000;  // fractions never show
  r = call(status, "GET");
  EXPECT_EQ(r.body(),
            "{\"live\":{\"alarmSet\":true,\"alarmAt\":\"1970-01-02T00:00:00Z\"},"
            "\"now\":\"2026-12-10T10:00:00Z\",\"rtcs\":["
            "{\"name\":\"rtc\",\"wakeAlarm\":\"\"},{\"name\":\"rtc0\",\"wakeAlarm\":\"\"},"
            "{\"name\":\"rtc10\",\"wakeAlarm\":\"\"}],"
            "\"schedule\":{\"rtc\":\"rtc0\",\"wakeTime\":\"7:05\",\"offTime\":\"23:00\",\"enabled\":true}}\n");

  // A missing device folder fails the whole status, and the reply is an error naming the folder
  // instead of an empty list.
  fs::remove_all(root_ / "dev");
  r = call(status, "GET");
  EXPECT_EQ(r.Status, 500u);
  EXPECT_EQ(r.body(), errorBody("无法读取 RTC：open " + env_.DevDir + ": no such file or directory"));
}

// A postponed power-off and the sources the check could not read, only for
// the power-off still pending.
TEST_F(apiTest, StatusReportsThePostponement) {
  writeFile(env_.scheduleFile(), R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true})");
  // An empty wakealarm means that no alarm is set, which keeps alarmSet false in each row and
  // leaves the postponement as the sole difference.
  writeFile(env_.RTCClassDir + "/rtc0/wakealarm", "\n");
  // 1796943600 is 23:00, the off time of the rule; the extra 15 minutes stand for a power-off that
  // was put off once.
  const int64_t off = 1796943600 * kSecond + 15 * kMinute;  // 23:15
  const int64_t wake = off + 8 * kHour;
  // Begins a new cycle with its alarm and power-off at the given instant, through cycle_ itself
  // instead of a request. An ASSERT in a lambda leaves the lambda alone, so the comparison for the
  // row still runs after a failure.
  auto arm = [&](int64_t at) {
    cycle_.beginCycle(instant{at, true});
    ASSERT_FALSE(cycle_.setWakeAlarm("rtc0", instant{wake, true}, instant{wake, true}, armedCycle::reach::exact,
                                     armSource::start));
    ASSERT_FALSE(cycle_.scheduleShutdown(instant{at, true}, armSource::start));
  };
  // All rows use one cycle_, so arming must also drop what the row before left behind: the fourth
  // row arms the same 23:15 and expects no trace of the third row's postponement. In the stale row
  // the postponement belongs to 23:00, and arming for 23:15 hides both it and its unread source.
  struct row {
    std::function<void()> set;
    std::string live;
  } rows[] = {
      {[&] { arm(off); }, "{\"alarmSet\":false}"},
      {[&] {
         arm(off);
         cycle_.postponed({off - 15 * kMinute, off, wake, "SSH 会话、进程 rsync"}, off, {});
       },
       "{\"alarmSet\":false,\"postponed\":{\"until\":\"2026-12-10T23:15:00Z\",\"reason\":\"SSH 会话、进程 rsync\"}}"},
      {[&] {
         arm(off);
         cycle_.postponed({off - 15 * kMinute, off, wake, "SSH 会话"}, off, {"登录会话", "TCP 连接"});
       },
       "{\"alarmSet\":false,\"postponed\":{\"until\":\"2026-12-10T23:15:00Z\",\"reason\":\"SSH 会话\"},"
       "\"busyUnreadable\":[\"登录会话\",\"TCP 连接\"]}"},
      {[&] {
         arm(off);
         cycle_.checked(off, {"进程列表"});
       },
       "{\"alarmSet\":false,\"busyUnreadable\":[\"进程列表\"]}"},
      // Armed again since: stale.
      {[&] {
         arm(off - 15 * kMinute);
         cycle_.postponed({off - 30 * kMinute, off - 15 * kMinute, wake, "SSH 会话"}, off - 15 * kMinute, {"进程列表"});
         arm(off);
       },
       "{\"alarmSet\":false}"},
      // Tonight's power-off cancelled for use: nothing is postponed, the unread source stays named.
      {[&] {
         arm(off);
         ASSERT_FALSE(cycle_.cancelShutdown());
         cycle_.postponed({}, off, {"进程列表"});
       },
       "{\"alarmSet\":false,\"busyUnreadable\":[\"进程列表\"]}"},
  };
  for (const row& w : rows) {
    w.set();
    // Copied into a string because the reply is a temporary that is gone after this statement.
    const std::string body(call(status, "GET").body());
    // live is the first member of the reply, so cutting at the next one compares it whole, and a
    // member that should not be there also fails the row.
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
  // USEC counts microseconds since the epoch, so dropping six digits gives 1796943600, which is
  // 23:00. The other lines of the file have no effect on the reply.
  writeFile(env_.ScheduledShutdownFile, "USEC=1796943600000000\nWARN_WALL=1\nMODE=poweroff\n");
  EXPECT_EQ(call(status, "GET").body(),
            "{\"live\":{\"alarmSet\":false,\"offAt\":\"2026-12-10T23:00:00Z\"}," + tail);
  // The reach comes from what cycle_ remembers of the last arming, not from sysfs. It is therefore
  // reported while alarmSet is still false.
  ASSERT_FALSE(cycle_.setWakeAlarm("rtc0", instant{3, true}, instant{2, true}, armedCycle::reach::passThrough,
                                   armSource::start));
  EXPECT_EQ(call(status, "GET").body(),
            "{\"live\":{\"alarmSet\":false,\"offAt\":\"2026-12-10T23:00:00Z\","
            "\"alarmReach\":\"passThrough\"}," + tail);
  cycle_.deferWakeAlarm("rtc0", instant{2, true}, armSource::page);
  // offAt is read afresh from this file for each status, so it goes with the file, while the
  // reach, now deferred, stays.
  fs::remove(env_.ScheduledShutdownFile);
  EXPECT_EQ(call(status, "GET").body(), "{\"live\":{\"alarmSet\":false,\"alarmReach\":\"deferred\"}," + tail);
  // A cancelled schedule has no reach to speak of.
  writeFile(env_.scheduleFile(), R"({"rtc":"","wakeTime":"","offTime":"","enabled":false})");
  // The expected prefix is 31 characters long: 8 up to the value of live, 18 for the value and 5
  // for the start of the next member. As the brace closes right after alarmSet, no reach can be
  // hiding behind it.
  EXPECT_EQ(call(status, "GET").body().substr(0, 31), "{\"live\":{\"alarmSet\":false},\"now");
}

// A host step that failed shows in the status until it is made good.
TEST_F(apiTest, StatusNamesTheStepThatFailed) {
  writeFile(env_.RTCClassDir + "/rtc0/wakealarm", "\n");
  // Cuts out the value of live: the 8 characters before it are skipped, and the length is the
  // position of the next member less those 8.
  const auto live = [this] {
    const std::string body(call(status, "GET").body());
    return body.substr(8, body.find(",\"now\"") - 8);
  };
  toolFails("rtcwake", 1, "no\n");
  EXPECT_EQ(call(schedule, "POST", kGood).Status, 500u);
  // The schedule is not stored: the step shows all the same.
  EXPECT_EQ(live(), "{\"alarmSet\":false,\"failedStep\":{\"step\":\"setWakeAlarm\","
                    "\"message\":\"rtcwake 失败：exit status 1: no\",\"at\":\"2026-12-10T10:00:00Z\"}}");
  // Both tools succeed again, so the next submission carries out the step that had failed, and the
  // status drops it.
  fs::remove_all(root_ / "tools");
  EXPECT_EQ(call(schedule, "POST", kGood).Status, 200u);
  EXPECT_EQ(live(), "{\"alarmSet\":false}");
  toolFails("rtcwake", 1, "no\n");
  EXPECT_EQ(call(cancel, "POST").Status, 500u);
  EXPECT_EQ(live(), "{\"alarmSet\":false,\"failedStep\":{\"step\":\"clearWakeAlarms\","
                    "\"message\":\"rtcwake 失败：exit status 1: no\",\"at\":\"2026-12-10T10:00:00Z\"}}");
  toolFails("nsenter", 1, "bus\n");
  // Removes the exit status alone, so rtcwake succeeds again. nsenter now fails, and cancelling
  // the old shutdown is the first step of a submission. That failure takes the place of the one
  // left by the cancel request; one failed step is shown, the latest.
  fs::remove_all(root_ / "tools/rtcwake.exit");
  EXPECT_EQ(call(schedule, "POST", kGood).Status, 500u);
  EXPECT_EQ(live(), "{\"alarmSet\":false,\"failedStep\":{\"step\":\"cancelShutdown\","
                    "\"message\":\"exit status 1: bus\",\"at\":\"2026-12-10T10:00:00Z\"}}");
}

// Anything unusable gives an empty string instead of an error. That covers a missing file, no
// number, zero, a negative value, and 20 nines, which do not fit in 64 bits. Fractions of a second
// are cut off, not rounded: 999999 microseconds past 23:00:00 still reads 23:00:00. The line may
// come second and may lack its newline, but it must begin with USEC.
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

// Every content gives a reply, with a message where the value cannot be used. An empty file is no
// alarm and no failure.
TEST_F(apiTest, LiveAlarmReadsAnyValueWithoutFailing) {
  dailySchedule s{"rtc0", "07:00", "23:00", true};
  const std::string path = env_.RTCClassDir + "/rtc0/wakealarm";
  // Surrounding blanks and one sign are accepted, and the number is decimal. 253402300799 is the
  // last second of the year 9999; one more is refused, as are the ends of the 64-bit range, which
  // parse as numbers but lie outside the years that can be written. The Shanghai row shows the
  // same instant with its own offset.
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
    // Built anew in each pass and destroyed at its end, so a row's zone does not reach the next
    // row.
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
  // The file still holds 86400 here, so no alarm in the reply shows that a disabled schedule never
  // gets as far as reading it. Likewise an empty device name gives no message about a missing
  // file.
  EXPECT_EQ(toJSON(liveAlarm(env_, {"rtc0", "07:00", "23:00", false})), R"({"alarmSet":false})");
  EXPECT_EQ(toJSON(liveAlarm(env_, {"", "07:00", "23:00", true})), R"({"alarmSet":false})");
}

// With adjtime saying LOCAL the RTC keeps local time and the kernel's
// wakealarm holds local wall-clock seconds; anything else keeps UTC.
TEST_F(apiTest, LiveAlarmFollowsTheRTCsScale) {
  const dailySchedule s{"rtc0", "07:30", "23:00", true};
  const std::string winter = "1797406200\n";  // 2026-12-16T07:30:00 read as UTC
  const std::string summer = "1782891000\n";  // 2026-07-01T07:30:00 read as UTC
  // The third line of adjtime names the scale, so the rows vary that line: a missing final
  // newline, carriage returns and trailing blanks are accepted, while lower case, a leading blank
  // or the word on another line leave the clock on UTC.
  const char* kLocal = "0.0 0 0.0\n0\nLOCAL\n";
  // The same number gives two answers. In Shanghai 1797406200 is 07:30 on the wall with LOCAL, but
  // with UTC it is 07:30Z, shown as 15:30+08:00. Berlin shows that the offset is taken for the
  // date of the alarm and not for now: +01:00 in December, +02:00 in July.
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
    // Removed for each row, so a row with nullptr really has no file and not the one from the row
    // before.
    fs::remove(adjtime);
    if (row.adjtime) writeFile(adjtime, row.adjtime);
    writeFile(env_.RTCClassDir + "/rtc0/wakealarm", row.wakealarm);
    EXPECT_EQ(toJSON(liveAlarm(env_, s)), R"({"alarmSet":true,"alarmAt":")" + row.alarmAt + "\"}")
        << row.tz << " " << (row.adjtime ? row.adjtime : "(no file)");
  }
  // An adjtime that cannot be read counts as UTC; no alarm stays no alarm.
  scopedZone shanghai("Asia/Shanghai");
  fs::remove(adjtime);
  // A folder in place of the file exists but cannot be read as one, whichever user runs the test.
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

namespace noctwake {
namespace {

// Tonight's exception, the pause and days away: Thursday 10 December 2026,
// 10:00 UTC, with the rule off 23:00, wake 7:05 stored.
class planTest : public apiTest {
 protected:
  // Submits the rule as a client would, so cycle_, the history and the file agree from the start.
  // The log is removed afterwards, so a test sees its own commands alone. The fatal assertion
  // keeps the test body from running on a host that was never armed.
  void SetUp() override {
    apiTest::SetUp();
    ASSERT_EQ(call(schedule, "POST", kGood).Status, 200u);
    fs::remove(root_ / "commands.log");
  }
  // members starts with a comma and follows the phrase; without it the body is a bare
  // confirmation, which is all that pausing and resuming need.
  static std::string body(std::string_view members = "") {
    return R"({"confirm":"确认定时开关机")" + std::string(members) + "}";
  }
  // Escapes the text, since some messages quote JSON examples and contain double quotes.
  static std::string errorOf(std::string_view text) { return "{\"error\":" + jsonString(text) + "}\n"; }
  std::string stored() const { return readFile(env_.scheduleFile()); }
  // The exact text stored for the sample submission. Undo and resume are expected to bring the
  // file back to these bytes.
  const std::string rule_ = R"({"rtc":"rtc0","wakeTime":"7:05","offTime":"23:00","enabled":true})";
};

using handlerFn = void (*)(reply&, const request&, cycle&);

// The refusals here come in the same order as for a submission: method, origin and host, decoding,
// phrase, then the action itself. The wake is at 07:05 and the margin 30 minutes, so 06:35 is the
// latest time a move may name and 06:36 is refused. A move to 22:00 means the first 22:00 after
// the 23:00 off, which lies beyond that wake. A return on the 10th is refused because its wake
// would come before tonight's off.
TEST_F(planTest, ChangesAreCheckedLikeASubmissionAndChangeNothingWhenRefused) {
  const std::string shape =
      "今晚的例外必须是以下之一：{\"skip\":true}（跳过下次关机）、{\"until\":\"HH:MM\"}（推迟下次关机到该时间）或 "
      "{\"undo\":true}（撤销）";
  struct row {
    const char* name;
    handlerFn handler;
    std::string method;
    std::string body;
    headerList headers;
    unsigned status;
    std::string reply;
  } rows[] = {
      {"tonight GET", tonight, "GET", body(R"(,"skip":true)"), {}, 405, "method not allowed\n"},
      {"pause GET", pause, "GET", body(), {}, 405, "method not allowed\n"},
      {"resume PUT", resume, "PUT", body(), {}, 405, "method not allowed\n"},
      {"away GET", away, "GET", body(R"(,"until":"2026-12-14")"), {}, 405, "method not allowed\n"},
      {"cross-site", pause, "POST", body(), {{"Sec-Fetch-Site", "cross-site"}}, 403, errorOf("已拒绝跨站请求")},
      {"other origin", away, "POST", body(R"(,"until":"2026-12-14")"), {{"Origin", "http://evil.example"}, {"Host", "nas"}},
       403, errorOf("已拒绝跨站请求")},
      {"rebound name", tonight, "POST", body(R"(,"skip":true)"), {{"Host", "evil.example.com"}}, 403,
       errorOf("主机名不在允许之列；如需通过此名称访问，请将其加入环境变量 NOCTWAKE_ALLOWED_HOSTS")},
      {"no phrase", resume, "POST", "{}", {}, 400, errorOf("请填写“确认定时开关机”后再提交")},
      {"wrong phrase", tonight, "POST", R"({"confirm":"确认","skip":true})", {}, 400,
       errorOf("请填写“确认定时开关机”后再提交")},
      {"unknown member", pause, "POST", body(R"(,"until":"2026-12-14")"), {}, 400, errorOf("请求格式不正确")},
      {"empty body", away, "POST", "", {}, 400, errorOf("请求格式不正确")},
      {"skip of another type", tonight, "POST", body(R"(,"skip":"yes")"), {}, 400, errorOf("请求格式不正确")},
      {"until of another type", tonight, "POST", body(R"(,"until":130)"), {}, 400, errorOf("请求格式不正确")},
      {"no action", tonight, "POST", body(), {}, 400, errorOf(shape)},
      {"skip false", tonight, "POST", body(R"(,"skip":false)"), {}, 400, errorOf(shape)},
      {"two actions", tonight, "POST", body(R"(,"skip":true,"undo":true)"), {}, 400, errorOf(shape)},
      {"skip and until", tonight, "POST", body(R"(,"skip":true,"until":"01:30")"), {}, 400, errorOf(shape)},
      {"bad until", tonight, "POST", body(R"(,"until":"1:3")"), {}, 400,
       errorOf("推迟到的时间（until）必须是 HH:MM 格式")},
      {"until past the margin", tonight, "POST", body(R"(,"until":"06:36")"), {}, 400,
       errorOf("推迟到的时间（until）最晚为下次开机（2026-12-11T07:05:00Z）前 30 分钟")},
      {"until after the wake", tonight, "POST", body(R"(,"until":"22:00")"), {}, 400,
       errorOf("推迟到的时间（until）最晚为下次开机（2026-12-11T07:05:00Z）前 30 分钟")},
      {"away no date", away, "POST", body(), {}, 400, errorOf("离开至的日期（until）必须是 YYYY-MM-DD 格式的日期")},
      {"away bad date", away, "POST", body(R"(,"until":"2026-02-30")"), {}, 400,
       errorOf("离开至的日期（until）必须是 YYYY-MM-DD 格式的日期")},
      {"away other form", away, "POST", body(R"(,"until":"14.12.2026")"), {}, 400,
       errorOf("离开至的日期（until）必须是 YYYY-MM-DD 格式的日期")},
      {"away before the off", away, "POST", body(R"(,"until":"2026-12-10")"), {}, 400,
       errorOf("离开至的日期（until）必须晚于下次关机（2026-12-10T23:00:00Z）")},
      {"away too far", away, "POST", body(R"(,"until":"2027-12-12")"), {}, 400,
       errorOf("离开至的日期（until）最多为一年以后")},
  };
  for (const auto& row : rows) {
    reply r = call(row.handler, row.method, row.body, row.headers);
    EXPECT_EQ(r.Status, row.status) << row.name;
    EXPECT_EQ(r.body(), row.reply) << row.name;
  }
  EXPECT_TRUE(commands().empty());
  // The rule must survive byte for byte, including after the rows whose action was well-formed but
  // out of range.
  EXPECT_EQ(stored(), rule_);

  // Without a schedule, nothing to change.
  ASSERT_EQ(call(cancel, "POST").Status, 204u);
  fs::remove(root_ / "commands.log");
  const std::string none = errorOf("尚未设置每日计划，无法更改下次的关机");
  // These bodies are valid and would be accepted with a schedule in place, so its absence alone
  // explains the refusal. Resuming needs a schedule too, even though it would have nothing to
  // undo.
  for (auto [handler, members] : {std::pair<handlerFn, std::string>{tonight, R"(,"skip":true)"},
                                  {pause, ""}, {resume, ""}, {away, R"(,"until":"2026-12-14")"}}) {
    reply r = call(handler, "POST", body(members));
    EXPECT_EQ(r.Status, 400u) << members;
    EXPECT_EQ(r.body(), none) << members;
  }
  EXPECT_TRUE(commands().empty());
}

TEST_F(planTest, TonightSkipMoveAndUndo) {
  const std::string dev = (env_.DevDir + "/rtc0");
  const std::string cancelOff = "nsenter -t 1 -m -u -i -n -p -- /sbin/shutdown -c";
  // The steps build on one another, and each arms the host anew. Counted from 10:00, +2220 minutes
  // is 37 hours, Friday 23:00; +930 is 01:30, +1235 is 06:35 and +780 is 23:00 again. The stored
  // exception keeps the rule's own instant, 23:00 on the 10th, as its offAt even when the
  // power-off is moved, which ties it to that night. The second undo finds nothing to undo and
  // still succeeds with the same result.
  struct step {
    std::string members;
    std::string reply;
    std::string stored;
    std::vector<std::string> commands;
  } steps[] = {
      // Skip: tonight passes with the host up; Friday's cycle is armed.
      {R"(,"skip":true)", "{\"offAt\":\"2026-12-11T23:00:00Z\",\"wakeAt\":\"2026-12-12T07:05:00Z\"}\n",
       R"({"rtc":"rtc0","wakeTime":"7:05","offTime":"23:00","enabled":true,"nextOff":{"offAt":"2026-12-10T23:00:00Z","skip":true}})",
       {cancelOff, "rtcwake -d " + dev + " -m no -t 1797059100", "nsenter -t 1 -m -u -i -n -p -- /sbin/shutdown -h +2220"}},
      // Move instead: until 01:30, the same morning's wake; a move replaces the skip.
      {R"(,"until":"1:30")", "{\"offAt\":\"2026-12-11T01:30:00Z\",\"wakeAt\":\"2026-12-11T07:05:00Z\"}\n",
       R"({"rtc":"rtc0","wakeTime":"7:05","offTime":"23:00","enabled":true,"nextOff":{"offAt":"2026-12-10T23:00:00Z","until":"2026-12-11T01:30:00Z"}})",
       {cancelOff, "rtcwake -d " + dev + " -m no -t 1796972700", "nsenter -t 1 -m -u -i -n -p -- /sbin/shutdown -h +930"}},
      // At most 30 minutes before the wake.
      {R"(,"until":"06:35")", "{\"offAt\":\"2026-12-11T06:35:00Z\",\"wakeAt\":\"2026-12-11T07:05:00Z\"}\n",
       R"({"rtc":"rtc0","wakeTime":"7:05","offTime":"23:00","enabled":true,"nextOff":{"offAt":"2026-12-10T23:00:00Z","until":"2026-12-11T06:35:00Z"}})",
       {cancelOff, "rtcwake -d " + dev + " -m no -t 1796972700", "nsenter -t 1 -m -u -i -n -p -- /sbin/shutdown -h +1235"}},
      // One action undoes either: the rule's file, byte for byte.
      {R"(,"undo":true)", "{\"offAt\":\"2026-12-10T23:00:00Z\",\"wakeAt\":\"2026-12-11T07:05:00Z\"}\n", rule_,
       {cancelOff, "rtcwake -d " + dev + " -m no -t 1796972700", "nsenter -t 1 -m -u -i -n -p -- /sbin/shutdown -h +780"}},
      {R"(,"undo":true)", "{\"offAt\":\"2026-12-10T23:00:00Z\",\"wakeAt\":\"2026-12-11T07:05:00Z\"}\n", rule_,
       {cancelOff, "rtcwake -d " + dev + " -m no -t 1796972700", "nsenter -t 1 -m -u -i -n -p -- /sbin/shutdown -h +780"}},
  };
  for (const auto& s : steps) {
    fs::remove(root_ / "commands.log");
    reply r = call(tonight, "POST", body(s.members));
    EXPECT_EQ(r.Status, 200u) << s.members << r.body();
    EXPECT_EQ(r.body(), s.reply) << s.members;
    EXPECT_EQ(stored(), s.stored) << s.members;
    EXPECT_EQ(commands(), s.commands) << s.members;
    reply st = call(status, "GET");
    EXPECT_NE(st.body().find(",\"schedule\":" + s.stored + "}\n"), std::string::npos) << st.body();
  }

  // Moved to 01:30, and the host still up after 23:00: a second move is for
  // the same night, and the status keeps the exception until 01:30 has passed.
  ASSERT_EQ(call(tonight, "POST", body(R"(,"until":"01:30")")).Status, 200u);
  // 00:20, after the rule's 23:00 but before the moved power-off at 01:30. The night is still
  // open, so the next request has to change this one and not Friday's.
  now_ = {int64_t{1796948400} * kSecond, true};  // 2026-12-11T00:20:00Z
  reply again = call(tonight, "POST", body(R"(,"until":"02:00")"));
  EXPECT_EQ(again.body(), "{\"offAt\":\"2026-12-11T02:00:00Z\",\"wakeAt\":\"2026-12-11T07:05:00Z\"}\n");
  // Skipping then is for that night too: the host stays up, Friday's cycle is armed.
  reply skipped = call(tonight, "POST", body(R"(,"skip":true)"));
  EXPECT_EQ(skipped.body(), "{\"offAt\":\"2026-12-11T23:00:00Z\",\"wakeAt\":\"2026-12-12T07:05:00Z\"}\n");
  now_ = {int64_t{1796957800} * kSecond, true};  // 2026-12-11T02:56:40Z
  reply st = call(status, "GET");
  // rule_ ends with its closing brace, so a leftover nextOff would break the match. At 02:56:40
  // the night of the exception is over and the plain rule is shown.
  EXPECT_NE(st.body().find(",\"schedule\":" + rule_), std::string::npos) << st.body();
}

TEST_F(planTest, PauseDisarmsKeepsTheRuleAndResumeArms) {
  const std::string dev = (env_.DevDir + "/rtc0");
  // Sets an exception first, so the pause has something to drop; without it the comparison with
  // the paused record would prove less.
  ASSERT_EQ(call(tonight, "POST", body(R"(,"skip":true)")).Status, 200u);
  fs::remove(root_ / "commands.log");
  reply r = call(pause, "POST", body());
  EXPECT_EQ(r.Status, 204u) << r.body();
  EXPECT_EQ(commands(), (std::vector<std::string>{"nsenter -t 1 -m -u -i -n -p -- /sbin/shutdown -c",
                                                  "rtcwake -d " + dev + " -m disable"}));
  // The exception goes with the pause; the rule stays.
  const std::string paused = R"({"rtc":"rtc0","wakeTime":"7:05","offTime":"23:00","enabled":true,"paused":true})";
  EXPECT_EQ(stored(), paused);
  // The pause is held in memory as well as in the file, with no power-off pending. The reply to a
  // later request and the restart below depend on the two agreeing.
  EXPECT_EQ(cycle_.get().Hold, cycleHold::paused);
  EXPECT_EQ(cycle_.get().OffAt, 0);
  EXPECT_EQ(readHistory(env_, 0).back(), R"({"at":"2026-12-10T10:00:00Z","event":"pause"})");
  // Exceptions and days away wait for the resume.
  EXPECT_EQ(call(tonight, "POST", body(R"(,"skip":true)")).body(), errorOf("计划已暂停：请先恢复"));
  EXPECT_EQ(call(away, "POST", body(R"(,"until":"2026-12-14")")).body(), errorOf("计划已暂停：请先恢复"));
  // A restart stays paused: the start arms nothing.
  {
    // A second cycle on the same environment stands for a restarted process: it knows nothing but
    // what is on disk.
    cycle fresh(env_);
    fs::remove(root_ / "commands.log");
    // The callback that takes a time and a function drops both, so work put off until later never
    // runs in this test, and the log shows what the start did by itself.
    restoreSchedule(fresh, [](int64_t, std::function<void()>) {});
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(fresh.get().Hold, cycleHold::paused);
  }
  reply resumed = call(resume, "POST", body());
  EXPECT_EQ(resumed.Status, 200u);
  EXPECT_EQ(resumed.body(), "{\"offAt\":\"2026-12-10T23:00:00Z\",\"wakeAt\":\"2026-12-11T07:05:00Z\"}\n");
  EXPECT_EQ(stored(), rule_);
  EXPECT_EQ(cycle_.get().Hold, cycleHold::none);
  // The arming, then the resume; the night the pause cut short was not off.
  const std::vector<std::string> events = readHistory(env_, 0);
  // Guards the index of the second to last event below, which would wrap around with fewer than
  // two.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2],
            R"({"at":"2026-12-10T10:00:00Z","event":"arm","offAt":"2026-12-10T23:00:00Z",)"
            R"("wakeAt":"2026-12-11T07:05:00Z","source":"page"})");
  EXPECT_EQ(events.back(), R"({"at":"2026-12-10T10:00:00Z","event":"resume"})");
  // The history is turned into nights. The one the pause interrupted keeps that as its reason, and
  // the one armed by the resume is planned, so the two armings for the same 23:00 are not merged
  // into one.
  const std::vector<night> nights = nightsOf(events, unixSeconds(now_));
  ASSERT_EQ(nights.size(), 2u);
  EXPECT_EQ(nights[0].Why, "paused");
  EXPECT_EQ(nights[1].Outcome, nightOutcome::planned);
}

TEST_F(planTest, AwayUntilADateEndsWithResumeOrCancel) {
  // The date is the day of the return: the host goes off tonight as usual and wakes at the rule's
  // 07:05 on the 14th, with the nights between left out.
  reply r = call(away, "POST", body(R"(,"until":"2026-12-14")"));
  EXPECT_EQ(r.Status, 200u) << r.body();
  EXPECT_EQ(r.body(), "{\"offAt\":\"2026-12-10T23:00:00Z\",\"wakeAt\":\"2026-12-14T07:05:00Z\"}\n");
  const std::string awayFile =
      R"({"rtc":"rtc0","wakeTime":"7:05","offTime":"23:00","enabled":true,"awayUntil":"2026-12-14"})";
  EXPECT_EQ(stored(), awayFile);
  // The next cycles: away, then the rule from Monday's wake on.
  reply cy = call(cycles, "GET");
  EXPECT_EQ(cy.body(), "{\"cycles\":[{\"offAt\":\"2026-12-10T23:00:00Z\",\"wakeAt\":\"2026-12-14T07:05:00Z\"},"
                       "{\"offAt\":\"2026-12-14T23:00:00Z\",\"wakeAt\":\"2026-12-15T07:05:00Z\"},"
                       "{\"offAt\":\"2026-12-15T23:00:00Z\",\"wakeAt\":\"2026-12-16T07:05:00Z\"}]}\n");
  EXPECT_EQ(call(tonight, "POST", body(R"(,"skip":true)")).body(), errorOf("离开期间没有今晚的例外：恢复后再设置"));
  // Resuming ends days away just as it ends a pause, and the file is the plain rule again.
  EXPECT_EQ(call(resume, "POST", body()).Status, 200u);
  EXPECT_EQ(stored(), rule_);
  // Sets days away once more to show that cancelling clears them together with the rule, so a
  // later schedule does not inherit them.
  ASSERT_EQ(call(away, "POST", body(R"(,"until":"2026-12-12")")).Status, 200u);
  ASSERT_EQ(call(cancel, "POST").Status, 204u);
  EXPECT_EQ(stored(), R"({"rtc":"","wakeTime":"","offTime":"","enabled":false})");
  // Without a schedule there are no cycles, and the reply is an empty list, not an error.
  EXPECT_EQ(call(cycles, "GET").body(), "{\"cycles\":[]}\n");
  EXPECT_EQ(call(cycles, "POST").Status, 405u);
}

// Each cycle shows the job wake the arming sets in its night, and only then:
// timers in the night of their next elapse as last read, windows on their days.
TEST_F(planTest, CyclesShowTheJobWakeOfEachNight) {
  // The elapse 1796958000 is four hours after 23:00, so it falls in tonight's sleep. The alarms in
  // the rows are five minutes before the job: 02:55 for this timer, 03:55 for a window at 4:00.
  const std::string timerShow =
      "LoadState=loaded\nUnitFileState=enabled\nActiveState=active\nNextElapseUSecRealtime=@1796958000\n"
      "LastTriggerUSec=\nUnit=borg-backup.service\n";  // Friday 03:00
  // The three entries are left without their closing brace, so a row can add a jobWake or close
  // them as they are.
  const std::string tonight = R"({"offAt":"2026-12-10T23:00:00Z","wakeAt":"2026-12-11T07:05:00Z")";
  const std::string friday = R"({"offAt":"2026-12-11T23:00:00Z","wakeAt":"2026-12-12T07:05:00Z")";
  const std::string saturday = R"({"offAt":"2026-12-12T23:00:00Z","wakeAt":"2026-12-13T07:05:00Z")";
  // A night shows one job wake, the earliest. In the second row the timer's 02:55 comes before the
  // window's 04:55 tonight, while the later nights show the window, since a timer is known by its
  // next elapse alone. The window from 22:30 runs until 23:30, past Friday's 23:00 off, and so
  // gives no wake. The 300-minute window from 06:00 is still running at 10:00, and its next run at
  // 06:00 is what tonight needs.
  struct row {
    const char* what;
    std::string jobs;
    std::string timerOutput;  // what the host's systemctl shows
    std::string cycles;
  } rows[] = {
      {"a timer tonight, a window on Saturday morning",
       R"({"timers":["borg-backup.timer"],"windows":[{"days":["sat"],"time":"4:00","minutes":30}]})", timerShow,
       tonight + R"(,"jobWake":{"at":"2026-12-11T02:55:00Z","job":"borg-backup.timer"}},)" + friday +
           R"(,"jobWake":{"at":"2026-12-12T03:55:00Z","job":"任务时段 4:00（30 分钟）"}},)" + saturday + "}"},
      {"a window every night; the earlier timer's alarm wins tonight",
       R"({"timers":["borg-backup.timer"],"windows":[{"time":"05:00","minutes":60}]})", timerShow,
       tonight + R"(,"jobWake":{"at":"2026-12-11T02:55:00Z","job":"borg-backup.timer"}},)" + friday +
           R"(,"jobWake":{"at":"2026-12-12T04:55:00Z","job":"任务时段 05:00（60 分钟）"}},)" + saturday +
           R"(,"jobWake":{"at":"2026-12-13T04:55:00Z","job":"任务时段 05:00（60 分钟）"}})"},
      {"a timer that does not read gives none", R"({"timers":["borg-backup.timer"]})", "Failed to connect to bus\n",
       tonight + "}," + friday + "}," + saturday + "}"},
      // Running across the power-off, the window holds it: the arming sets no
      // job's alarm, and the later job needs none while the host is up.
      {"a window across the off holds it", R"({"windows":[{"days":["fri"],"time":"22:30","minutes":60}]})", "",
       tonight + "}," + friday + "}," + saturday + "}"},
      {"a window running now: its run in each night", R"({"windows":[{"time":"06:00","minutes":300}]})", "",
       tonight + R"(,"jobWake":{"at":"2026-12-11T05:55:00Z","job":"任务时段 06:00（300 分钟）"}},)" + friday +
           R"(,"jobWake":{"at":"2026-12-12T05:55:00Z","job":"任务时段 06:00（300 分钟）"}},)" + saturday +
           R"(,"jobWake":{"at":"2026-12-13T05:55:00Z","job":"任务时段 06:00（300 分钟）"}})"},
      {"a job after the wake needs no alarm", R"({"windows":[{"time":"07:10","minutes":10}]})", "",
       tonight + "}," + friday + "}," + saturday + "}"},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.what);
    // Written without an exit status, so nsenter prints this text and succeeds. The shutdown steps
    // go through the same fake and print it too, which does not disturb them.
    writeFile(root_ / "tools" / "nsenter.out", w.timerOutput);
    // Takes the closing brace off the sample submission and adds the jobs before closing it again.
    const std::string submission = kGood.substr(0, kGood.size() - 1) + R"(,"jobs":)" + w.jobs + "}";
    ASSERT_EQ(call(schedule, "POST", submission).Status, 200u);
    EXPECT_EQ(call(cycles, "GET").body(), "{\"cycles\":[" + w.cycles + "]}\n");
  }
  // Without jobs, each entry as ever.
  ASSERT_EQ(call(schedule, "POST", kGood).Status, 200u);
  EXPECT_EQ(call(cycles, "GET").body(), "{\"cycles\":[" + tonight + "}," + friday + "}," + saturday + "}]}\n");
}

}  // namespace
}  // namespace noctwake
