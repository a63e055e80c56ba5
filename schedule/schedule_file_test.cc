/*
 * Exercises loadSchedule and saveSchedule on real files in a temporary directory: which contents
 * load as a record, which bytes and modes a save produces, and what remains when a save fails. The
 * fixture names VarDir without creating it, so a test makes the directory itself or leaves that to
 * saveSchedule. Results are inspected with the test's own reader and lstat rather than through
 * loadSchedule alone. Steps that need another user or mount namespace run in a forked child, which
 * hands its result back as text.
 */
#include "schedule/schedule_file.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace noctwake {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// dailySchedule and not in the unnamed one below. It prints the members up to WakeDays.
void PrintTo(const dailySchedule& s, std::ostream* os) {
  *os << "{RTC=\"" << s.RTC << "\" WakeTime=\"" << s.WakeTime << "\" OffTime=\"" << s.OffTime
      << "\" Enabled=" << s.Enabled << " OffDays=" << int{s.OffDays}
      << " WakeDays=" << int{s.WakeDays} << "}";
}

namespace {

namespace fs = std::filesystem;

// What loadSchedule returns whenever there is no enabled record to give.
const dailySchedule kEmpty{};
const dailySchedule kNightly{"rtc0", "07:30", "23:00", true};
// The exact bytes a save of kNightly writes: no spaces, no line break at the end, and no members
// beyond these four, since the others are at their defaults.
const std::string kNightlyBytes =
    R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true})";
const std::string kEmptyBytes = R"({"rtc":"","wakeTime":"","offTime":"","enabled":false})";

// Gives nullopt for a file that does not open, so a missing file differs from an empty one. It
// reads through links; tests about links check modeOf as well.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The ASSERT ends only this helper: a failure is recorded, but the calling test goes on.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

// Returns the file type together with the permission bits. Because of lstat a link reports itself,
// not its target. A missing path gives 0, which matches none of the expected modes.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// A dangling link counts as existing, which a check that follows links would miss.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Runs fn in a forked child and returns the text it returned. For steps that
// must not touch the test process: another user identity, another mount
// namespace. fn must not use test assertions.
std::string inChild(const std::function<std::string()>& fn) {
  // The pipe carries the child's text to the parent. The error texts returned here differ from
  // what the tests expect, so a failed pipe or fork shows up in the caller's comparison.
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  // The child leaves through _exit, so neither the fixture's destructors nor exit handlers run in
  // it, and cleaning up stays with the parent.
  if (pid == 0) {
    ::close(p[0]);
    const std::string out = fn();
    size_t done = 0;
    // write may take only part of the text, so the rest is sent in further rounds.
    while (done < out.size()) {
      const ssize_t n = ::write(p[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  // The parent has closed its own write end by now; otherwise read would wait forever for the end
  // of the data. It reads everything before waiting for the child, so a child with more output
  // than the pipe holds cannot block for good.
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that died from a signal or left with an error counts as failed, whatever text had
  // arrived.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return out;
}

// Gives each test its own root directory and a known umask. file() and tmp() ask env_ on each
// call, so they follow a test that points VarDir elsewhere.
class ScheduleFileTest : public testing::Test {
 public:  // the failure table's set-up steps reach in
  void SetUp() override {
    // The umask belongs to the whole process, so the old one is kept for TearDown. With a fixed
    // 022, the modes tested below do not depend on the caller's shell.
    oldUmask_ = ::umask(022);
    // Searchable by all, so a child running as another user reaches VarDir.
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    env_.VarDir = root_ + "/var";
  }

  void TearDown() override {
    ::umask(oldUmask_);
  }

  std::string file() const { return env_.scheduleFile(); }
  std::string tmp() const { return env_.scheduleTempFile(); }

  mode_t oldUmask_ = 0;
  // Members are initialised in declaration order, so tmp_ has to come before root_, which takes
  // its path.
  tempDir tmp_{"noctwake-schedule"};
  std::string root_ = tmp_.path();
  hostEnv env_;
};

// Writes each row's text as the schedule file and compares the loaded record. Malformed JSON
// anywhere, or a wrong type in one of the plain members such as rtc, empties the record.
// Well-formed but unusable days, day times, busy rules or jobs cost only that member.
TEST_F(ScheduleFileTest, LoadReadsOnlyAnEnabledRecord) {
  struct loadCase {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    dailySchedule want;
  };
  // Day sets are bit masks with Monday as bit 0: Sunday and Monday are 0x40 + 0x01 = 0x41, Monday
  // to Friday 0x1F, Saturday 0x20. A list with a repeated or unknown day counts as every day.
  const loadCase cases[] = {
      {"no file", std::nullopt, kEmpty},
      {"empty file", "", kEmpty},
      {"white space only", " \n", kEmpty},
      {"empty array", "[]", kEmpty},
      {"two objects", kNightlyBytes + kNightlyBytes, kEmpty},
      {"object then stray text", kNightlyBytes + "x", kEmpty},
      {"cut off", kNightlyBytes.substr(0, kNightlyBytes.size() - 1), kEmpty},
      {"top-level null", "null", kEmpty},
      {"a saved schedule", kNightlyBytes, kNightly},
      {"only enabled true", R"({"enabled":true})", {"", "", "", true}},
      {"enabled false with data",
       R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":false})", kEmpty},
      {"no enabled member", R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00"})", kEmpty},
      {"enabled as a string",
       R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":"true"})", kEmpty},
      {"number for rtc", R"({"rtc":0,"wakeTime":"07:30","offTime":"23:00","enabled":true})",
       kEmpty},
      {"extra member and keys in other case",
       R"({"comment":{"note":["x"]},"RTC":"rtc1","WakeTime":"7:30","OFFTIME":"23:05","Enabled":true})",
       {"rtc1", "7:30", "23:05", true}},
      {"line break after the object", kNightlyBytes + "\n", kNightly},
      {"white space around", "\r\n\t " + kNightlyBytes + " \r\n", kNightly},
      {"null member keeps it empty", R"({"rtc":null,"enabled":true})", {"", "", "", true}},
      {"texts pass through unchecked",
       R"({"rtc":"../x","wakeTime":"25:99","enabled":true})",
       {"../x", "25:99", "", true}},
      {"the empty record", kEmptyBytes, kEmpty},
      // Odd text reads as U+FFFD, one per invalid byte; only a member's form
      // counts where it is skipped.
      {"number beyond any double in a skipped member",
       R"({"size":1e400,"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true})", kNightly},
      {"odd text in a skipped member",
       "{\"note\":[\"\xff\xe4\xb8\",\"\\udfff\"],\"rtc\":\"rtc0\",\"wakeTime\":\"07:30\","
       "\"offTime\":\"23:00\",\"enabled\":true}",
       kNightly},
      {"invalid bytes in a text",
       "{\"rtc\":\"rtc\xe4\xb8\",\"wakeTime\":\"07:30\",\"offTime\":\"23:00\",\"enabled\":true}",
       {"rtc\uFFFD\uFFFD", "07:30", "23:00", true}},
      {"lone surrogate escape in a text",
       R"({"rtc":"rtc0","wakeTime":"\ud800","offTime":"23:00","enabled":true})",
       {"rtc0", "\uFFFD", "23:00", true}},
      {"invalid byte outside a string",
       "{\"rtc\":\"rtc0\",\"enabled\":true}\xff", kEmpty},
      {"malformed number in a skipped member",
       R"({"size":1.e4,"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true})", kEmpty},
      // Day members: an unreadable one counts as every day, the rest still reads.
      {"day members",
       R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true,"offDays":["sun","mon"],"wakeDays":["mon","tue","wed","thu","fri"]})",
       {"rtc0", "07:30", "23:00", true, 0x41, 0x1F}},
      {"day members in other case, one null",
       R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true,"OffDays":["sat"],"wakeDays":null})",
       {"rtc0", "07:30", "23:00", true, 0x20, kEveryDay}},
      {"unreadable day members",
       R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true,"offDays":"mon","wakeDays":[]})",
       kNightly},
      {"repeated and unknown days",
       R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true,"offDays":["mon","mon"],"wakeDays":["mon","xyz"]})",
       kNightly},
      {"day members of a disabled record",
       R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":false,"offDays":["mon"]})", kEmpty},
      {"malformed day member", R"({"rtc":"rtc0","enabled":true,"offDays":["mon",]})", kEmpty},
      {"a busy rule",
       R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true,)"
       R"("whenBusy":{"sessions":true,"ports":[22,445],"processes":["rsync"]}})",
       {"rtc0", "07:30", "23:00", true, kEveryDay, kEveryDay, {true, {22, 445}, {"rsync"}}}},
      {"a busy rule that does not read counts as off",
       R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true,"whenBusy":{"ports":[0]}})", kNightly},
      {"a busy rule of another type counts as off",
       R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true,"whenBusy":"yes"})", kNightly},
      {"a null busy rule", R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true,"whenBusy":null})",
       kNightly},
      // A day's own times: a member that does not read counts as none; a
      // time that does not read is kept, as the rule's own are.
      {"days' own times",
       R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true,)"
       R"("offTimes":{"sat":"01:00","Sun":"0:30"},"wakeTimes":{"sat":"09:30","mon":null}})",
       {"rtc0", "07:30", "23:00", true, kEveryDay, kEveryDay, {},
        dayClocks{"", "", "", "", "", "01:00", "0:30"}, dayClocks{"", "", "", "", "", "09:30", ""}}},
      {"days' own times that do not read",
       R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true,)"
       R"("offTimes":["01:00"],"wakeTimes":{"sat":9}})", kNightly},
      {"an unknown day is passed over",
       R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true,"offTimes":{"xyz":"1:00","fri":"25:00"}})",
       {"rtc0", "07:30", "23:00", true, kEveryDay, kEveryDay, {}, dayClocks{"", "", "", "", "25:00", "", ""}, {}}},
      {"a malformed busy rule fails the record",
       R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true,"whenBusy":{"ports":[1,]}})", kEmpty},
      {"jobs",
       R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true,)"
       R"("jobs":{"timers":["borg-backup.timer"],"windows":[{"days":["sun"],"time":"3:00","minutes":90}]}})",
       {"rtc0", "07:30", "23:00", true, kEveryDay, kEveryDay, {}, {}, {}, {{"borg-backup.timer"}, {{0x40, "3:00", 90}}}}},
      {"jobs that do not read count as none",
       R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true,"jobs":{"timers":["x.service"]}})",
       kNightly},
      {"jobs of another type count as none",
       R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true,"jobs":[]})", kNightly},
  };
  ASSERT_EQ(::mkdir(env_.VarDir.c_str(), 0755), 0);
  // The previous row's file is removed first, so a row without content really finds no file.
  // EXPECT lets the remaining rows run after a mismatch.
  for (const auto& c : cases) {
    ::unlink(file().c_str());
    if (c.content) writeFile(file(), *c.content);
    EXPECT_EQ(loadSchedule(env_), c.want) << c.name;
  }
}

// The stages share one VarDir and run in order. Each clears what it put at the file's path,
// because the next one creates something else under the same name.
TEST_F(ScheduleFileTest, LoadIgnoresTempFileAndUnreadablePaths) {
  // The missing directory itself.
  EXPECT_EQ(loadSchedule(env_), kEmpty);

  ASSERT_EQ(::mkdir(env_.VarDir.c_str(), 0755), 0);
  // A save that failed before its rename leaves only the temporary file.
  writeFile(tmp(), kNightlyBytes);
  // The temporary file holds a complete, enabled record, so a loader that fell back on it would
  // return kNightly.
  EXPECT_EQ(loadSchedule(env_), kEmpty) << "read the temporary file";

  // A directory where the file should be cannot be read.
  ASSERT_EQ(::mkdir(file().c_str(), 0755), 0);
  EXPECT_EQ(loadSchedule(env_), kEmpty) << "directory in place of the file";
  ASSERT_EQ(::rmdir(file().c_str()), 0);

  // Nor can a FIFO, and reading it must not wait for a writer; nor one
  // whose writer has a record waiting in it.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(loadSchedule(env_), kEmpty) << "FIFO in place of the file";
  // On Linux, opening a FIFO for reading and writing does not wait for another side. The record
  // fits in the pipe's buffer, so the write below returns at once.
  const int writer = ::open(file().c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, kNightlyBytes.data(), kNightlyBytes.size()),
            static_cast<ssize_t>(kNightlyBytes.size()));
  // Reading the FIFO would now succeed and give kNightly, so the empty record shows that it was
  // refused for its type.
  EXPECT_EQ(loadSchedule(env_), kEmpty) << "FIFO with a writer";
  ::close(writer);
  ASSERT_EQ(::unlink(file().c_str()), 0);

  // A link in the file's place is never opened, whatever it names: the
  // empty record, and the reason for whoever asks.
  writeFile(root_ + "/elsewhere", kNightlyBytes);
  // The targets are a valid record, a device whose data never ends and a path that does not exist.
  // Following the link would give a record, a read without end or another error.
  for (const std::string& target : {root_ + "/elsewhere", std::string("/dev/zero"), root_ + "/none"}) {
    ASSERT_EQ(::symlink(target.c_str(), file().c_str()), 0);
    error why;
    EXPECT_EQ(loadSchedule(env_, &why), kEmpty) << "link to " << target;
    // This is the description of ELOOP, the same for all three targets, so the target's own state
    // does not show in it.
    EXPECT_EQ(why.text(), "open " + file() + ": too many levels of symbolic links");
    ASSERT_EQ(::unlink(file().c_str()), 0);
  }

  // The folder itself may be a link (owners move their data so).
  const std::string moved = root_ + "/moved";
  // The real folder moves away and a link takes its place. Only a link as the last part of the
  // path is refused.
  ASSERT_EQ(::rename(env_.VarDir.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(moved.c_str(), env_.VarDir.c_str()), 0);
  writeFile(file(), kNightlyBytes);
  error why;
  EXPECT_EQ(loadSchedule(env_, &why), kNightly);
  // On success the caller's error must be left empty.
  EXPECT_FALSE(why) << why.text();
}

// Saves each record, compares the file byte for byte and loads it back. In the rows, 0x60 is
// Saturday and Sunday and 0x5F every day but Saturday. 1797202800 seconds is 2026-12-13T23:00:00Z;
// the move ends 9000 seconds later, at 01:30.
TEST_F(ScheduleFileTest, SaveWritesTheCompactRecord) {
  // Instants in the file are written in the local zone.
  scopedZone zone("UTC");
  struct saveCase {
    const char* name;
    dailySchedule record;
    std::string bytes;
    // Kept apart from record because the two can differ: a disabled record loads as the empty one,
    // and an invalid byte comes back as U+FFFD.
    dailySchedule loaded;
  };
  // One directory for all cases: each save replaces the file of the one before.
  const saveCase cases[] = {
      {"first schedule", kNightly, kNightlyBytes, kNightly},
      {"cancellation stores the empty record", kEmpty, kEmptyBytes, kEmpty},
      {"schedule again, times as submitted",
       {"rtc1", "7:05", "0:00", true},
       R"({"rtc":"rtc1","wakeTime":"7:05","offTime":"0:00","enabled":true})",
       {"rtc1", "7:05", "0:00", true}},
      {"disabled record with data",
       {"rtc0", "07:30", "23:00", false},
       R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":false})",
       kEmpty},
      {"texts escaped",
       {"a\"<b>", "时\n", "\xff", true},
       R"({"rtc":"a\"\u003cb\u003e","wakeTime":"时\n","offTime":"\ufffd","enabled":true})",
       {"a\"<b>", "时\n", "\xEF\xBF\xBD", true}},
      {"day sets, every day left out",
       {"rtc0", "07:30", "23:00", true, 0x1F, kEveryDay},
       R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true,"offDays":["mon","tue","wed","thu","fri"]})",
       {"rtc0", "07:30", "23:00", true, 0x1F, kEveryDay}},
      {"both day sets",
       {"rtc0", "07:30", "23:00", true, 0x60, 0x01},
       R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true,"offDays":["sat","sun"],"wakeDays":["mon"]})",
       {"rtc0", "07:30", "23:00", true, 0x60, 0x01}},
      {"a busy rule last",
       {"rtc0", "07:30", "23:00", true, kEveryDay, kEveryDay, {false, {2049}, {"borg", "rsync"}}},
       R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true,)"
       R"("whenBusy":{"sessions":false,"ports":[2049],"processes":["borg","rsync"]}})",
       {"rtc0", "07:30", "23:00", true, kEveryDay, kEveryDay, {false, {2049}, {"borg", "rsync"}}}},
      {"days' own times, in week order after the busy rule",
       {"rtc0", "07:30", "23:00", true, 0x5F, kEveryDay, {true, {}, {}},
        dayClocks{"22:00", "", "", "", "", "", "1:00"}, dayClocks{"", "", "", "", "", "09:30", "09:30"}},
       R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true,"offDays":["mon","tue","wed","thu","fri","sun"],)"
       R"("whenBusy":{"sessions":true,"ports":[],"processes":[]},"offTimes":{"mon":"22:00","sun":"1:00"},)"
       R"("wakeTimes":{"sat":"09:30","sun":"09:30"}})",
       {"rtc0", "07:30", "23:00", true, 0x5F, kEveryDay, {true, {}, {}},
        dayClocks{"22:00", "", "", "", "", "", "1:00"}, dayClocks{"", "", "", "", "", "09:30", "09:30"}}},
      {"tonight's exception, a pause and days away, last",
       {"rtc0", "07:30", "23:00", true, kEveryDay, kEveryDay, {}, {}, {}, {},
        nextOffException{1797202800 * kSecond, false, 1797211800 * kSecond}, true, "2026-12-27"},
       R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true,)"
       R"("nextOff":{"offAt":"2026-12-13T23:00:00Z","until":"2026-12-14T01:30:00Z"},"paused":true,"awayUntil":"2026-12-27"})",
       {"rtc0", "07:30", "23:00", true, kEveryDay, kEveryDay, {}, {}, {}, {},
        nextOffException{1797202800 * kSecond, false, 1797211800 * kSecond}, true, "2026-12-27"}},
      {"every member: the jobs after the days' own times, before the plan's",
       {"rtc0", "07:30", "23:00", true, kEveryDay, kEveryDay, {true, {}, {}}, dayClocks{"", "", "", "", "", "01:00", ""},
        dayClocks{}, {{"borg-backup.timer"}, {}}, nextOffException{1797202800 * kSecond, true, 0}, false,
        "2026-12-27"},
       R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true,)"
       R"("whenBusy":{"sessions":true,"ports":[],"processes":[]},"offTimes":{"sat":"01:00"},)"
       R"("jobs":{"timers":["borg-backup.timer"],"windows":[]},)"
       R"("nextOff":{"offAt":"2026-12-13T23:00:00Z","skip":true},"awayUntil":"2026-12-27"})",
       {"rtc0", "07:30", "23:00", true, kEveryDay, kEveryDay, {true, {}, {}}, dayClocks{"", "", "", "", "", "01:00", ""},
        dayClocks{}, {{"borg-backup.timer"}, {}}, nextOffException{1797202800 * kSecond, true, 0}, false,
        "2026-12-27"}},
      {"a skip; unused members are left out",
       {"rtc0", "07:30", "23:00", true, kEveryDay, kEveryDay, {}, {}, {}, {}, nextOffException{1797202800 * kSecond, true, 0},
        false, ""},
       R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true,"nextOff":{"offAt":"2026-12-13T23:00:00Z","skip":true}})",
       {"rtc0", "07:30", "23:00", true, kEveryDay, kEveryDay, {}, {}, {}, {}, nextOffException{1797202800 * kSecond, true, 0},
        false, ""}},
      {"no day with a time of its own is no member",
       {"rtc0", "07:30", "23:00", true, kEveryDay, kEveryDay, {}, dayClocks{}, dayClocks{}}, kNightlyBytes, kNightly},
      {"a busy rule that asks for nothing is left out",
       {"rtc0", "07:30", "23:00", true, kEveryDay, kEveryDay, {false, {}, {}}}, kNightlyBytes, kNightly},
      {"jobs after the busy rule",
       {"rtc0", "07:30", "23:00", true, kEveryDay, kEveryDay, {false, {2049}, {}}, {}, {},
        {{"borg-backup.timer"}, {{kEveryDay, "12:00", 5}}}},
       R"({"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true,)"
       R"("whenBusy":{"sessions":false,"ports":[2049],"processes":[]},"jobs":{"timers":["borg-backup.timer"],)"
       R"("windows":[{"days":["mon","tue","wed","thu","fri","sat","sun"],"time":"12:00","minutes":5}]}})",
       {"rtc0", "07:30", "23:00", true, kEveryDay, kEveryDay, {false, {2049}, {}}, {}, {},
        {{"borg-backup.timer"}, {{kEveryDay, "12:00", 5}}}}},
      {"jobs that name nothing are left out",
       {"rtc0", "07:30", "23:00", true, kEveryDay, kEveryDay, {}, {}, {}, {{}, {}}}, kNightlyBytes, kNightly},
  };
  for (const auto& c : cases) {
    // An error converts to true, so ASSERT_FALSE means that the save succeeded; without a file the
    // checks below would mean little.
    ASSERT_FALSE(saveSchedule(env_, c.record)) << c.name;
    EXPECT_EQ(readFile(file()), c.bytes) << c.name;
    // The rename must have taken the temporary file away.
    EXPECT_FALSE(exists(tmp())) << c.name << ": temporary file left behind";
    EXPECT_EQ(loadSchedule(env_), c.loaded) << c.name;
    // The file holds exactly what toJSON returns, with nothing added on the way to the disk.
    EXPECT_EQ(toJSON(c.record), c.bytes) << c.name;
  }
}

TEST_F(ScheduleFileTest, SaveCreatesDirectoriesAndFileWithModesLessUmask) {
  struct modeCase {
    mode_t umask;
    mode_t dirMode;
    mode_t fileMode;
  };
  // Directories are asked for with 0755, so umask 027 leaves 0750 and 077 leaves 0700, and umask 0
  // adds nothing. The file is 0600 throughout, since none of these masks takes away an owner bit.
  const modeCase cases[] = {
      {022, 0755, 0600}, {027, 0750, 0600}, {077, 0700, 0600}, {0, 0755, 0600}};
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "umask 0" << std::oct << c.umask);
    // A new top directory for each row makes the save create all four levels again under that
    // row's umask.
    const std::string top = root_ + "/" + std::to_string(i++);
    env_.VarDir = top + "/a/b/var";
    ::umask(c.umask);
    // The row's umask is in force for this call only and is set back to 022 right after, so it
    // does not affect the next steps.
    ASSERT_FALSE(saveSchedule(env_, kNightly));
    ::umask(022);
    // The parents are checked too, because each created level must get the same mode, not just the
    // last.
    for (const std::string& dir : {top, top + "/a", top + "/a/b", env_.VarDir}) {
      EXPECT_EQ(modeOf(dir), S_IFDIR | c.dirMode) << dir;
    }
    EXPECT_EQ(modeOf(file()), S_IFREG | c.fileMode);
    EXPECT_EQ(readFile(file()), kNightlyBytes);
  }
}

TEST_F(ScheduleFileTest, SaveKeepsExistingDirectoryAndReplacesALeftoverTemporaryFile) {
  // 0700 differs from the 0755 a new directory would get, so a save that reset the mode of an
  // existing one would be noticed.
  ASSERT_EQ(::mkdir(env_.VarDir.c_str(), 0700), 0);
  // A leftover of a failed save: longer content and a mode of its own.
  writeFile(tmp(), std::string(500, 'x'));
  // The 500 bytes are longer than the record and 0644 differs from 0600. Reusing the leftover
  // without truncating would leave x's at the end, and keeping it would show in the mode.
  ASSERT_EQ(::chmod(tmp().c_str(), 0644), 0);
  writeFile(file(), "old");

  ASSERT_FALSE(saveSchedule(env_, kNightly));
  EXPECT_EQ(modeOf(env_.VarDir), S_IFDIR | 0700);
  // Shows that the old content is gone and that nothing of the longer leftover follows the record.
  EXPECT_EQ(readFile(file()), kNightlyBytes);
  EXPECT_EQ(modeOf(file()), S_IFREG | 0600) << "the leftover's mode was kept";
  EXPECT_FALSE(exists(tmp()));
}

// Whatever stands at the temporary path or the file's path is replaced, never
// written through or waited on; a link's target stays as it was.
TEST_F(ScheduleFileTest, SaveNeverFollowsALinkOrOpensAFIFO) {
  // The target lies outside VarDir, so it survives the clearing between rows and any write through
  // a link would show in it.
  const std::string target = root_ + "/target";
  struct plantCase {
    const char* name;
    // Runs once VarDir has been made anew, and puts the obstacle at one or both of the paths a
    // save uses.
    std::function<void(const ScheduleFileTest&)> plant;
  };
  const plantCase cases[] = {
      {"link at the temporary path",
       [&](const ScheduleFileTest& t) { ASSERT_EQ(::symlink(target.c_str(), t.tmp().c_str()), 0); }},
      {"dangling link at the temporary path",
       [&](const ScheduleFileTest& t) {
         // Opening this link with creation allowed would make the missing file; the last check of
         // the loop looks for it.
         ASSERT_EQ(::symlink((t.root_ + "/missing").c_str(), t.tmp().c_str()), 0);
       }},
      {"link at the file's path",
       [&](const ScheduleFileTest& t) { ASSERT_EQ(::symlink(target.c_str(), t.file().c_str()), 0); }},
      {"links at both",
       [&](const ScheduleFileTest& t) {
         ASSERT_EQ(::symlink(target.c_str(), t.tmp().c_str()), 0);
         ASSERT_EQ(::symlink(target.c_str(), t.file().c_str()), 0);
       }},
      {"FIFO at the temporary path",
       [](const ScheduleFileTest& t) { ASSERT_EQ(::mkfifo(t.tmp().c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the link, FIFO or file of the row before without touching the link's target.
    fs::remove_all(env_.VarDir);
    ASSERT_EQ(::mkdir(env_.VarDir.c_str(), 0755), 0);
    writeFile(target, "precious");
    // The mode differs from the 0600 of a saved file, so a changed mode on the target would be
    // seen as well.
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    c.plant(*this);
    // The first save meets the planted obstacle; the second finds the regular file that the first
    // one left. Both must replace what stands there.
    for (const dailySchedule& s : {kNightly, kEmpty}) {
      ASSERT_FALSE(saveSchedule(env_, s));
      // modeOf does not follow links, so a link left at the file's path would fail here even if
      // its target had the right content.
      EXPECT_EQ(modeOf(file()), S_IFREG | 0600);
      EXPECT_EQ(readFile(file()), toJSON(s));
      EXPECT_FALSE(exists(tmp()));
    }
    // Content and mode of the target are checked after both saves: neither may have reached it
    // through a link.
    EXPECT_EQ(readFile(target), "precious");
    EXPECT_EQ(modeOf(target), S_IFREG | 0644);
    EXPECT_FALSE(exists(root_ + "/missing"));
  }
}

// Blocks one step of the save in each row and compares the whole error text, so both the operation
// and the path it names are part of what is tested.
TEST_F(ScheduleFileTest, SaveFailsWithThePathConcerned) {
  struct failCase {
    const char* name;
    std::function<void(ScheduleFileTest&)> setup;
    // A function rather than a text, because the paths depend on VarDir, which a row's setup may
    // change.
    std::function<std::string(const ScheduleFileTest&)> want;
    bool tempLeft;  // the rename failed after the temporary file was written
  };
  const failCase cases[] = {
      {"directory path is a regular file",
       [](ScheduleFileTest& t) { writeFile(t.env_.VarDir, "x"); },
       [](const ScheduleFileTest& t) { return "mkdir " + t.env_.VarDir + ": not a directory"; },
       false},
      {"a parent is a regular file",
       [](ScheduleFileTest& t) {
         writeFile(t.root_ + "/plain", "x");
         // Three levels are wanted below root_, but the error names plain, the first part that is
         // not a directory, and not the full VarDir.
         t.env_.VarDir = t.root_ + "/plain/sub/var";
       },
       [](const ScheduleFileTest& t) { return "mkdir " + t.root_ + "/plain: not a directory"; },
       false},
      {"temporary path is a directory",
       [](ScheduleFileTest& t) {
         ASSERT_EQ(::mkdir(t.env_.VarDir.c_str(), 0755), 0);
         // The directory exists already, so the save gets past mkdir and fails when it opens the
         // temporary path.
         ASSERT_EQ(::mkdir(t.tmp().c_str(), 0755), 0);
       },
       [](const ScheduleFileTest& t) { return "open " + t.tmp() + ": is a directory"; },
       false},
      // A directory in the file's place: the name is taken, empty or not.
      {"file path is a directory",
       [](ScheduleFileTest& t) {
         ASSERT_EQ(::mkdir(t.env_.VarDir.c_str(), 0755), 0);
         ASSERT_EQ(::mkdir(t.file().c_str(), 0755), 0);
         // The entry makes this directory non-empty; the next row leaves it empty. saveSchedule
         // tests for a directory before the rename, so both get the same text.
         writeFile(t.file() + "/inside", "x");
       },
       [](const ScheduleFileTest& t) {
         return "rename " + t.tmp() + " " + t.file() + ": file exists";
       },
       true},
      {"file path is an empty directory",
       [](ScheduleFileTest& t) {
         ASSERT_EQ(::mkdir(t.env_.VarDir.c_str(), 0755), 0);
         ASSERT_EQ(::mkdir(t.file().c_str(), 0755), 0);
       },
       [](const ScheduleFileTest& t) {
         return "rename " + t.tmp() + " " + t.file() + ": file exists";
       },
       true},
  };
  // Remembered because one row points VarDir below a plain file; the loop restores it before each
  // setup.
  const std::string varDir = env_.VarDir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier rows leave a file or a directory under these names, and the setups need both free.
    fs::remove_all(root_ + "/var");
    fs::remove_all(root_ + "/plain");
    env_.VarDir = varDir;
    c.setup(*this);
    const error err = saveSchedule(env_, kNightly);
    EXPECT_EQ(err.text(), c.want(*this));
    // The temporary file is complete at this point because it is written before the rename is
    // tried. It goes when the next row clears VarDir.
    if (c.tempLeft) {
      EXPECT_EQ(readFile(tmp()), kNightlyBytes);
    }
  }
}

// The previous file must survive a save that fails at the temporary file.
class ScheduleFileFailureTest : public ScheduleFileTest {
 protected:
  // The base SetUp has to run first, as it sets the umask and VarDir. The record saved here is the
  // one that must outlast each failure; the failing saves use kEmpty, so a replaced file would
  // differ.
  void SetUp() override {
    ScheduleFileTest::SetUp();
    ASSERT_FALSE(saveSchedule(env_, kNightly));
  }
  // Checks the bytes as well as the loaded record, since a file with changed bytes could still
  // load the same.
  void expectPreviousFileKept() {
    EXPECT_EQ(readFile(file()), kNightlyBytes);
    EXPECT_EQ(loadSchedule(env_), kNightly);
  }
};

TEST_F(ScheduleFileFailureTest, UnwritableDirectoryFailsAtOpen) {
  // Without write permission on the directory no new name can be made in it. The directory exists,
  // so the failure comes at the temporary file and not at mkdir.
  ASSERT_EQ(::chmod(env_.VarDir.c_str(), 0555), 0);
  std::string got;
  if (::geteuid() == 0) {
    // Root passes every permission check; an unprivileged child meets it.
    got = inChild([&] {
      // The order matters: after setuid the process may no longer change its groups. If a step
      // fails, the text returned cannot match the expected error, and the test says why.
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        return std::string("cannot drop privileges");
      }
      // The child can still reach VarDir, because the fixture made root_ searchable for all users.
      return saveSchedule(env_, kEmpty).text();
    });
  } else {
    got = saveSchedule(env_, kEmpty).text();
  }
  EXPECT_EQ(got, "open " + tmp() + ": permission denied");
  // A save that fails at open must leave no temporary file.
  EXPECT_FALSE(exists(tmp()));
  expectPreviousFileKept();
}

TEST_F(ScheduleFileFailureTest, ReadOnlyFileSystemFailsAtOpen) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  // In a mount namespace of its own the child mounts a tmpfs over VarDir,
  // saves, remounts it read-only and saves again; the mounts end with it.
  const std::string got = inChild([&] {
    // Texts that begin with SKIP tell the parent that the environment lacks something, as opposed
    // to a wrong result.
    if (::unshare(CLONE_NEWNS) != 0) return "SKIP unshare: " + errnoText(errno);
    // Marking the whole tree private comes first: where mounts are shared, the tmpfs would
    // otherwise also appear outside the child's namespace.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", env_.VarDir.c_str(), "tmpfs", 0, "mode=0755") != 0) {
      return "SKIP mount: " + errnoText(errno);
    }
    // The new tmpfs hides the file from SetUp, so there has to be a first save for the second one
    // to leave untouched.
    if (error err = saveSchedule(env_, kNightly)) return "first save: " + err.text();
    if (::mount("tmpfs", env_.VarDir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return "SKIP remount: " + errnoText(errno);
    }
    // VarDir exists, so creating the temporary file is the first step that the read-only mount
    // refuses.
    const std::string err = saveSchedule(env_, kEmpty).text();
    // Everything is gathered before the child ends, since its tmpfs cannot be seen from the
    // parent: the error, the file's content and whether a temporary file remains.
    return err + "\n" + readFile(file()).value_or("<no file>") + "\n" +
           (exists(tmp()) ? "temporary file" : "no temporary file");
  });
  // Searching backwards from position 0 can match only at the start, so this tests for the prefix.
  if (got.rfind("SKIP ", 0) == 0) GTEST_SKIP() << got;
  EXPECT_EQ(got,
            "open " + tmp() + ": read-only file system\n" + kNightlyBytes + "\nno temporary file");
  // In the parent's namespace VarDir still shows the file from SetUp, which the child's saves must
  // not have reached.
  expectPreviousFileKept();
}

TEST_F(ScheduleFileFailureTest, FullFileSystemFailsAtWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  // As above, on a small tmpfs that a filler then takes whole.
  const std::string got = inChild([&] {
    if (::unshare(CLONE_NEWNS) != 0) return "SKIP unshare: " + errnoText(errno);
    // The small size limit lets the filler use up the space quickly.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", env_.VarDir.c_str(), "tmpfs", 0, "mode=0755,size=64k") != 0) {
      return "SKIP mount: " + errnoText(errno);
    }
    // The first save has to come before the filler, while there is still room for the record.
    if (error err = saveSchedule(env_, kNightly)) return "first save: " + err.text();
    const int fd = ::open((env_.VarDir + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    const std::string page(4096, 'x');
    // Goes on until a write fails for lack of space. If the filler could not be opened, the loop
    // ends at once and the comparison below shows it.
    while (fd >= 0 && ::write(fd, page.data(), page.size()) > 0) {
    }
    ::close(fd);
    // The empty temporary file can still be created, as it needs no data page; the failure comes
    // when its content is written. Hence the expected error begins with write, not open.
    const std::string err = saveSchedule(env_, kEmpty).text();
    // The earlier record must still be whole on the full file system.
    return err + "\n" + readFile(file()).value_or("<no file>");
  });
  if (got.rfind("SKIP ", 0) == 0) GTEST_SKIP() << got;
  EXPECT_EQ(got, "write " + tmp() + ": no space left on device\n" + kNightlyBytes);
  expectPreviousFileKept();
}

// Several threads save to the same path at once, and so through the same temporary path. Without
// the lock in saveSchedule, one thread could rename away the file another is still writing.
TEST_F(ScheduleFileTest, ConcurrentSavesEachComplete) {
  constexpr int kThreads = 4;
  constexpr int kSaves = 20;
  // One list for each thread: a thread appends only to its own, so the lists need no lock, and the
  // main thread reads them after joining.
  std::vector<std::vector<std::string>> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is
    // captured by reference and outlives them, since they are joined below.
    threads.emplace_back([&, t] {
      // Each thread writes a different rtc name, so the final file can be told to come from one
      // save.
      const dailySchedule s{"rtc" + std::to_string(t), "07:30", "23:00", true};
      for (int i = 0; i < kSaves; ++i) {
        if (error err = saveSchedule(env_, s)) errors[t].push_back(err.text());
      }
    });
  }
  for (auto& th : threads) th.join();
  // Comparing with an empty list makes a failure print the error texts.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], std::vector<std::string>{}) << t;
  const dailySchedule got = loadSchedule(env_);
  EXPECT_TRUE(got.Enabled);
  // Which thread saved last is not fixed, so no particular record is expected. Writing the loaded
  // record again must give the file's bytes, which a mixture of two saves would not.
  EXPECT_EQ(readFile(file()), toJSON(got));
  EXPECT_FALSE(exists(tmp()));
}

}  // namespace
}  // namespace noctwake
