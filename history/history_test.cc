/*
 * Drives the power history through a real directory tree: events are built, appended or planted as
 * raw bytes, then read back through the readers and through the JSON reply. A shared fixture gives
 * the tests a temporary root, a host environment pointing into it, a UTC zone and a clock held in
 * a plain number, so expected lines can be spelled out byte for byte. Many tests run a table of
 * cases and remove the journal between them, because the answer depends on the whole file and on
 * the order of its lines. Raw writes are used where the journal must hold something the append
 * path would refuse or clean up, such as torn, overlong or malformed lines.
 */
#include "history/history.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/read_file.h"
#include "base/test_support.h"
#include "json/json.h"
#include "json/json_read.h"
#include "json/utf8.h"

namespace noctwake {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kT = 1797292800;  // 2026-12-15T00:00:00Z

// Scales Unix seconds by kSecond, so a test can place events with plain arithmetic: at(kT + 3600)
// is an hour past midnight UTC.
instant at(int64_t secs) { return instant{secs * kSecond, true}; }

using texts = std::vector<std::string>;

// Walks the text one character at a time. A sequence length of 0 marks bytes that start no
// well-formed sequence, which ends the walk with false; without that return the index would stop
// advancing. An empty text is valid.
bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
    const size_t n = *p < 0x80 ? 1 : utf8SequenceLength(p, s.size() - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Counts line feeds, so a torn last line adds nothing to the result.
size_t countLines(std::string_view s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

// The member key of an event line, decoded.
std::string member(const std::string& line, std::string_view key) {
  // A key that is absent leaves the result empty, while a line that does not parse gives a text no
  // case expects, so the two failures look different in a test's output.
  std::string v;
  const jsonField fields[] = {{key, &v}};
  if (readJSONRecord(line, fields, unknownMembers::skip, afterValue::onlySpace)) return "<not an object>";
  return v;
}

// Events made by fn with the process in the zone tz, so their stamps carry its offset.
template <class F>
texts inZone(const char* tz, F fn) {
  // The zone object has to outlive the call to fn, since stamps take their offset while they are
  // formatted. That is why fn returns finished lines and not instants to be formatted later.
  scopedZone zone(tz);
  return fn();
}

// Fixture for the tests below. GoogleTest builds a fresh one for each test, so files, clock and
// zone do not carry over from one test to the next; cases looped inside one test do share them and
// must clean up themselves.
class historyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    env_.VarDir = root_ + "/var";
    env_.ProcDir = root_ + "/proc";
    env_.ScheduledShutdownFile = root_ + "/proc/1/root/run/systemd/shutdown/scheduled";
    fs::create_directories(env_.VarDir);
    fs::create_directories(env_.ProcDir);
    // Reads now_ at the time of the call, not at setup, so a test moves the clock by assigning
    // now_ before it calls into the history.
    env_.Now = [this] { return at(now_); };
  }
  std::string file() { return readFile(env_.historyFile()).value; }
  // Replaces the whole file and bypasses appendHistory, so it can plant lines that appendHistory
  // would reject. The stream is a temporary, closed at the end of the statement, so the bytes are
  // in the file before the next call reads it.
  void put(const std::string& rel, const std::string& text) {
    const fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  // Keeps expected stamps ending in Z whatever zone the machine is set to; inZone overrides it for
  // single lines.
  scopedZone zone_{"UTC"};
  tempDir tmp_{"noctwake-history"};
  std::string root_;
  hostEnv env_;
  int64_t now_ = kT;
};

TEST_F(historyTest, EventForms) {
  // The boot lies 30 seconds before kT, so btime falls on the previous day while "at" stays at
  // midnight.
  EXPECT_EQ(startEvent(at(kT), kT - 30, true),
            R"({"at":"2026-12-15T00:00:00Z","event":"start","btime":"2026-12-14T23:59:30Z","byAlarm":true})");
  EXPECT_EQ(armEvent(at(kT), at(kT + 3600), at(kT + 7200), armSource::keeper),
            R"({"at":"2026-12-15T00:00:00Z","event":"arm","offAt":"2026-12-15T01:00:00Z",)"
            R"("wakeAt":"2026-12-15T02:00:00Z","source":"keeper"})");
  EXPECT_EQ(postponeEvent(at(kT), at(kT + 900), "SSH 会话"),
            R"({"at":"2026-12-15T00:00:00Z","event":"postpone","until":"2026-12-15T00:15:00Z","reason":"SSH 会话"})");
  EXPECT_EQ(skipEvent(at(kT), "进程 rsync"),
            R"({"at":"2026-12-15T00:00:00Z","event":"skip","reason":"进程 rsync"})");
  EXPECT_EQ(cancelEvent(at(kT)), R"({"at":"2026-12-15T00:00:00Z","event":"cancel"})");
  EXPECT_EQ(pauseEvent(at(kT)), R"({"at":"2026-12-15T00:00:00Z","event":"pause"})");
  EXPECT_EQ(resumeEvent(at(kT)), R"({"at":"2026-12-15T00:00:00Z","event":"resume"})");
  // The message holds a bare quote, x"y, and the expected raw string shows the backslash that JSON
  // encoding adds.
  EXPECT_EQ(failureEvent(at(kT), "rtcwake 失败：x\"y"),
            R"({"at":"2026-12-15T00:00:00Z","event":"failure","message":"rtcwake 失败：x\"y"})");
  EXPECT_EQ(stopEvent(at(kT), false), R"({"at":"2026-12-15T00:00:00Z","event":"stop","shuttingDown":false})");
  EXPECT_EQ(armSourceName(armSource::page), "page");
  EXPECT_EQ(armSourceName(armSource::start), "start");
}

TEST_F(historyTest, AppendAndReadBackTornLine) {
  // Fifteen days back is outside the reply's 14 days: the line has to stay in the file but be
  // missing from both reads below.
  ASSERT_FALSE(appendHistory(env_, cancelEvent(at(kT - 15 * 86400))));
  ASSERT_FALSE(appendHistory(env_, cancelEvent(at(kT - 86400))));
  // A power cut in the middle of a line.
  { std::ofstream(env_.historyFile(), std::ios::app) << R"({"at":"2026-12-15T00:00:00Z","ev)"; }
  now_ = kT;
  // The limit works out to 2026-12-01, so the November 30 line is too old and the half line fails
  // to parse; one event is left.
  EXPECT_EQ(readHistory(env_, kT - 14 * 86400),
            std::vector<std::string>{R"({"at":"2026-12-14T00:00:00Z","event":"cancel"})"});
  // The next event starts a line of its own; the torn one stays unread.
  ASSERT_FALSE(appendHistory(env_, stopEvent(at(kT), true)));
  // The content did not end in a line feed, so appendHistory put one in front of the new event.
  // Without it the stop event would be glued to the torn text and lost with it.
  EXPECT_EQ(file(),
            "{\"at\":\"2026-11-30T00:00:00Z\",\"event\":\"cancel\"}\n"
            "{\"at\":\"2026-12-14T00:00:00Z\",\"event\":\"cancel\"}\n"
            "{\"at\":\"2026-12-15T00:00:00Z\",\"ev\n"
            "{\"at\":\"2026-12-15T00:00:00Z\",\"event\":\"stop\",\"shuttingDown\":true}\n");
  EXPECT_EQ(historyReply(env_),
            "{\"events\":[{\"at\":\"2026-12-14T00:00:00Z\",\"event\":\"cancel\"},"
            "{\"at\":\"2026-12-15T00:00:00Z\",\"event\":\"stop\",\"shuttingDown\":true}]}\n");
  struct stat st;
  ASSERT_EQ(::stat(env_.historyFile().c_str(), &st), 0);
  // The first append created the file with the mode openJournal passes; the later writes left it
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(historyTest, LinesThatAreNoEvents) {
  // Six of the seven lines fail a different check, the last being empty. The survivor is stamped
  // 08:00+08:00, which is kT itself, and keeps its unknown "extra" member because the reply
  // rewrites the whole line and not just the fields that were read.
  put("var/history.jsonl",
      "not json\n"
      "{\"at\":\"2026-12-15T00:00:00Z\"}\n"                       // no event
      "{\"at\":\"yesterday\",\"event\":\"stop\"}\n"               // no time
      "[1]\n"
      "{\"at\":\"2026-12-15T08:00:00+08:00\",\"event\":\"x\"} z\n"  // trailing text
      "{\"at\":\"2026-12-15T08:00:00+08:00\",\"event\":\"cancel\",\"extra\":[1,{}]}\n"
      "\n");
  EXPECT_EQ(historyReply(env_),
            "{\"events\":[{\"at\":\"2026-12-15T08:00:00+08:00\",\"event\":\"cancel\",\"extra\":[1,{}]}]}\n");
}

TEST_F(historyTest, NoFileIsNoEvents) {
  fs::remove_all(env_.VarDir);
  // A missing file is not a problem to report: historyProblem returns an empty text for ENOENT, so
  // the reply carries no "historyError".
  EXPECT_EQ(historyReply(env_), "{\"events\":[]}\n");
  EXPECT_TRUE(appendHistory(env_, cancelEvent(at(kT))));  // no folder: an error, nothing made
  EXPECT_FALSE(fs::exists(env_.VarDir));
}

TEST_F(historyTest, TrimmedByReplace) {
  std::string lines;
  for (size_t i = 0; i < kHistoryMaxLines; ++i) {
    lines += cancelEvent(at(kT + static_cast<int64_t>(i))) + "\n";
  }
  put("var/history.jsonl", lines);
  // The file already holds 1000 lines, so one more would pass kHistoryMaxLines and the append
  // turns into a replace.
  ASSERT_FALSE(appendHistory(env_, stopEvent(at(kT + 5000), false)));
  const std::string after = file();
  size_t count = 0;
  for (char c : after) count += c == '\n';
  EXPECT_EQ(count, kHistoryKeepLines);
  // The oldest went; the newest stayed, the new line last.
  const int64_t firstKept = kT + static_cast<int64_t>(kHistoryMaxLines - kHistoryKeepLines + 1);
  // The new line takes one of the 800 places, leaving 799 for old ones. Of the lines numbered 0 to
  // 999, 201 to 999 stay, so the first is stamped kT + 201.
  EXPECT_EQ(after.substr(0, after.find('\n')), cancelEvent(at(firstKept)));
  EXPECT_EQ(after.substr(after.size() - stopEvent(at(kT + 5000), false).size() - 1),
            stopEvent(at(kT + 5000), false) + "\n");
  // The rename moved the temporary file onto the journal, so nothing may be left under its own
  // name.
  EXPECT_FALSE(fs::exists(env_.historyTempFile()));
  // Below the limit, a line is only appended.
  ASSERT_FALSE(appendHistory(env_, cancelEvent(at(kT + 5001))));
  // The file now holds 800 lines, far enough below 1000 that the earlier bytes must come through
  // untouched.
  EXPECT_EQ(file(), after + cancelEvent(at(kT + 5001)) + "\n");
}

TEST_F(historyTest, ReplyWindowAcrossZones) {
  const int64_t since = kT - kHistoryReplySpan / kSecond;
  struct tc {
    std::string name;
    const char* zone;
    const char* offset;  // as the stamp shows it
    int64_t at;
    bool shown;
  } cases[] = {
      {"an hour inside, west of UTC", "America/New_York", "-05:00", since + 3600, true},
      {"an hour outside, west of UTC", "America/New_York", "-05:00", since - 3600, false},
      {"an hour inside, east of UTC", "Asia/Shanghai", "+08:00", since + 3600, true},
      {"an hour outside, east of UTC", "Asia/Shanghai", "+08:00", since - 3600, false},
      {"at the window's start, east of UTC", "Asia/Shanghai", "+08:00", since, true},
  };
  // The window starts at 2026-12-01T00:00:00Z. An hour inside it reads 2026-11-30T20:00:00-05:00
  // in New York, and an hour outside reads 2026-12-01T07:00:00+08:00 in Shanghai, so comparing the
  // stamps as text, or ignoring the offset, would get both wrong.
  for (const tc& c : cases) {
    fs::remove(env_.historyFile());
    const std::string line = inZone(c.zone, [&] { return texts{cancelEvent(at(c.at))}; })[0];
    // Guards the case itself: if the zone did not take effect, the stamp would be in UTC and the
    // test would prove nothing about offsets.
    ASSERT_NE(line.find(c.offset), std::string::npos) << line;
    ASSERT_FALSE(appendHistory(env_, line));
    // An event exactly at the window's start is shown, since readHistory drops a line only when
    // its time is less than the limit.
    const std::string want = c.shown ? "{\"events\":[" + line + "]}\n" : "{\"events\":[]}\n";
    EXPECT_EQ(historyReply(env_), want) << c.name;
  }
}

// Free texts are cut so that every line, its line feed included, fits in
// kHistoryMaxLineBytes, between characters, with the marker.
TEST_F(historyTest, LongTextsAreCut) {
  const std::string big(64 << 10, 'x');
  std::string chinese;
  while (chinese.size() < (64 << 10)) chinese += "确认";
  // The cases vary how many bytes a character takes in JSON, since the room is counted in encoded
  // bytes and not in source bytes. The leading "x" shifts the three-byte characters by one, so a
  // cut that happens to fall between characters in one case would split one in the other.
  const struct {
    std::string name;
    std::string text;
  } cases[] = {
      {"ASCII", big},
      {"three-byte characters", chinese},
      {"invalid bytes, each written as six", std::string(10000, '\xff')},
      {"control characters, each written as six", std::string(10000, '\x01')},
      {"a character across every cut", "x" + chinese},
      {"just over", std::string(kHistoryMaxLineBytes, 'y')},
  };
  for (const auto& c : cases) {
    // These three builders pass their text through withFreeText; their fixed parts differ in
    // length, so the cut lands at a different place in each.
    const std::string lines[] = {failureEvent(at(kT), c.text), postponeEvent(at(kT), at(kT + 900), c.text),
                                 skipEvent(at(kT), c.text)};
    const char* keys[] = {"message", "reason", "reason"};
    for (size_t i = 0; i < 3; ++i) {
      const std::string& line = lines[i];
      EXPECT_LT(line.size(), kHistoryMaxLineBytes) << c.name;
      // Nearly full: one more character would not have fitted.
      EXPECT_GT(line.size() + 7 + 4, kHistoryMaxLineBytes) << c.name;
      EXPECT_TRUE(validUTF8(line)) << c.name;
      const std::string text = member(line, keys[i]);
      // Searches from the end because the marker is the last thing in the text.
      const size_t open = text.rfind("[... ");
      ASSERT_NE(open, std::string::npos) << c.name;
      const std::string kept = text.substr(0, open);
      // What stays is the text's start, as the reader decodes it, and the
      // marker counts the bytes dropped after it.
      size_t dropped = 0;
      ASSERT_EQ(std::sscanf(text.c_str() + open, "[... %zu bytes dropped ...]", &dropped), 1) << c.name;
      // sscanf reports 1 as soon as the number is read, whatever follows it, so the marker is
      // rebuilt and compared in full.
      EXPECT_EQ(text.substr(open), "[... " + std::to_string(dropped) + " bytes dropped ...]") << c.name;
      // Has to hold before the subtraction below, which is unsigned and would wrap.
      ASSERT_LE(dropped, c.text.size()) << c.name;
      std::string start;
      // The original start goes through the same encoding and decoding as the event. For the 0xff
      // case the decoded text holds replacement characters, so comparing it with the raw bytes
      // would fail even when the cut is right.
      ASSERT_FALSE(readJSONText(jsonString(c.text.substr(0, c.text.size() - dropped)), start));
      EXPECT_EQ(start, kept) << c.name;
      ASSERT_FALSE(appendHistory(env_, line)) << c.name;
    }
  }
  // A text that fits stays whole.
  EXPECT_EQ(member(failureEvent(at(kT), "rtcwake 失败：exit status 1: x"), "message"), "rtcwake 失败：exit status 1: x");
  // An event that is no line is refused.
  EXPECT_TRUE(appendHistory(env_, "{\"at\":\"" + big + "\"}"));
  // Short enough, but the line feed inside would turn one append into two lines.
  EXPECT_TRUE(appendHistory(env_, cancelEvent(at(kT)) + "\n" + cancelEvent(at(kT))));
}

// Whatever is in the history's place: nothing but a regular file is opened
// or followed, nothing waits, and the reply and the problem say why.
TEST_F(historyTest, WhatIsInTheHistorysPlace) {
  const std::string path = env_.historyFile();
  const std::string target = root_ + "/elsewhere";
  const std::string kept = cancelEvent(at(kT - 60)) + "\n";
  const struct {
    std::string name;
    std::function<void()> make;
    std::string problem;  // after "无法写入开关机记录：open <path>: "; empty: none
  } cases[] = {
      {"nothing", [] {}, ""},
      {"a journal", [&] { writeText(path, kept); }, ""},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
      {"a link to a journal", [&] { writeText(target, kept); fs::create_symlink(target, path); },
       "too many levels of symbolic links"},
      {"a link to nothing", [&] { fs::create_symlink(root_ + "/missing", path); }, "too many levels of symbolic links"},
      {"a folder", [&] { fs::create_directory(path); }, "is a directory"},
      {"a socket", [&] {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         // Copies at most one byte less than the array holds, so the zeroed struct still ends the
         // path with a null.
         path.copy(a.sun_path, sizeof a.sun_path - 1);
         // Binding is what creates the socket's entry in the directory, and closing the descriptor
         // does not remove it.
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
         ::close(fd);
       }, "not a regular file"},
  };
  for (const auto& c : cases) {
    // Removes whatever the previous case left, folder or link included; for a link it removes the
    // link and not its target.
    fs::remove_all(path);
    fs::remove_all(target);
    fs::remove_all(root_ + "/missing");
    c.make();
    const std::string problem = c.problem.empty() ? "" : "无法写入开关机记录：open " + path + ": " + c.problem;
    EXPECT_EQ(historyProblem(env_), problem) << c.name;
    const error err = appendHistory(env_, stopEvent(at(kT), false));
    // The append and historyProblem both take their text from refusal, so they differ only by the
    // prefix. For the cases without a problem the error is empty and its text is too.
    EXPECT_EQ(err.text(), c.problem.empty() ? "" : "open " + path + ": " + c.problem) << c.name;
    const std::string reply = historyReply(env_);
    if (c.problem.empty()) {
      EXPECT_EQ(reply.find("historyError"), std::string::npos) << c.name;
      EXPECT_NE(reply.find("\"stop\""), std::string::npos) << c.name;
    } else {
      // The history is unreadable here, yet the reply is still complete JSON: an empty list
      // followed by the reason.
      EXPECT_EQ(reply, "{\"events\":[],\"historyError\":" + jsonString(problem) + "}\n") << c.name;
    }
    // A link's target is neither written nor read.
    if (fs::exists(target)) {
      EXPECT_EQ(readText(target), kept) << c.name;
    }
    // The append opens with O_CREAT, so following the dangling link would have created this file.
    EXPECT_FALSE(fs::exists(root_ + "/missing")) << c.name;
  }
  // A FIFO with a reader: never written to, so no EPIPE and no SIGPIPE either.
  fs::remove_all(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Without O_NONBLOCK this open would wait for a writer and the test would hang.
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(appendHistory(env_, stopEvent(at(kT), false)));
  char buf[16];
  // On an empty FIFO, 0 means that nobody holds the write end; a writer still open would give -1
  // with EAGAIN, and written bytes a positive count.
  EXPECT_EQ(::read(reader, buf, sizeof buf), 0);  // nothing written, no writer left
  ::close(reader);
}

// A file over the read limit is read from its tail and cut down at the next
// event; lines over the line limit are passed over and dropped.
TEST_F(historyTest, OverTheLimitsFromAnyCause) {
  std::string data;
  // Three failure lines of some 393 KB each, as older versions wrote them.
  for (int i = 0; i < 3; ++i) {
    data += "{\"at\":\"2026-12-14T00:00:00Z\",\"event\":\"failure\",\"message\":\"" + std::string(393000, 'x') + "\"}\n";
  }
  for (int i = 0; i < 1100; ++i) data += cancelEvent(at(kT - 1100 + i)) + "\n";
  put("var/history.jsonl", data);
  // Checks the premise, so that a larger read limit makes the test fail here and not pass without
  // reading a tail.
  ASSERT_GT(data.size(), kMaxFileSize);
  // The newest events still show.
  const std::vector<std::string> events = readHistory(env_, kT - 86400);
  // The failure lines are stamped exactly at the requested start, kT - 86400, so the time filter
  // would let them in. What keeps them out is the line limit, or the cut at the start of the tail.
  ASSERT_EQ(events.size(), 1100u);
  EXPECT_EQ(events.back(), cancelEvent(at(kT - 1)));

  ASSERT_FALSE(appendHistory(env_, stopEvent(at(kT), false)));
  std::string after = readText(env_.historyFile());
  EXPECT_EQ(countLines(after), kHistoryKeepLines);
  // Again 799 old lines stay beside the new one, so the oldest is kT - 799. Each takes 47 bytes
  // with its line feed, about 37 KB together, so the line count is reached long before
  // kHistoryKeepBytes.
  EXPECT_EQ(after.substr(0, after.find('\n')), cancelEvent(at(kT - kHistoryKeepLines + 1)));
  EXPECT_TRUE(after.ends_with(cancelEvent(at(kT - 1)) + "\n" + stopEvent(at(kT), false) + "\n"));

  // Below the read limit too, a line over the line limit goes at the next event.
  const std::string overlong =
      "{\"at\":\"2026-12-14T00:00:00Z\",\"event\":\"failure\",\"message\":\"" + std::string(kHistoryMaxLineBytes, 'x') + "\"}";
  // Three lines in a small file: neither the count nor the size asks for a replace, so the
  // overlong line alone has to cause it.
  put("var/history.jsonl", cancelEvent(at(kT - 2)) + "\n" + overlong + "\n" + cancelEvent(at(kT - 1)) + "\n");
  EXPECT_EQ(readHistory(env_, 0), (texts{cancelEvent(at(kT - 2)), cancelEvent(at(kT - 1))}));
  ASSERT_FALSE(appendHistory(env_, stopEvent(at(kT), false)));
  EXPECT_EQ(file(), cancelEvent(at(kT - 2)) + "\n" + cancelEvent(at(kT - 1)) + "\n" + stopEvent(at(kT), false) + "\n");
}

// A file in which no line reads as an event is kept aside and the history
// starts again, saying so; a short torn line alone is a history cut short.
TEST_F(historyTest, AFileThatIsNoHistory) {
  const std::string bad = historyBadFile(env_);
  // The large file has its one event at the front, outside the tail that is read. The tail is
  // dropped up to its first line feed, which leaves no text at all; what tells this from an empty
  // journal is the cut flag, and so the file is set aside. The torn first line also has no whole
  // lines, but it was read uncut and is short, so it counts as a journal. The binary case passes
  // its length because the literal holds zero bytes.
  const struct {
    std::string name;
    std::string data;
    bool history;
  } cases[] = {
      {"ten megabytes of one byte", std::string(10 << 20, 'x'), false},
      {"lines of text", "some notes\nmore notes\n", false},
      {"binary", std::string("\x7f" "ELF\x02\x01\x01\0\0\n\0\n", 13), false},
      {"over the read limit, no event in its tail",
       cancelEvent(at(kT - 60)) + "\n" + std::string(2 << 20, 'y') + "\n", false},
      {"empty", "", true},
      {"a torn first line", "{\"at\":\"2026-12-15T00:00:00Z\",\"ev", true},
      {"one event among junk", "junk\n" + cancelEvent(at(kT - 60)) + "\njunk\n", true},
  };
  for (const auto& c : cases) {
    // A file kept aside by an earlier case would otherwise be taken for this one's.
    fs::remove_all(bad);
    writeText(env_.historyFile(), c.data, 0600);
    ASSERT_FALSE(appendHistory(env_, stopEvent(at(kT), false))) << c.name;
    const std::string after = readText(env_.historyFile());
    if (c.history) {
      EXPECT_FALSE(fs::exists(bad)) << c.name;
      EXPECT_TRUE(after.ends_with(stopEvent(at(kT), false) + "\n")) << c.name;
      // The old content must still be there byte for byte, junk lines included: an append does not
      // tidy a journal that has at least one event.
      EXPECT_EQ(after.substr(0, c.data.size()), c.data) << c.name;
      continue;
    }
    // The file was renamed and not copied, so even the part beyond the read limit is preserved.
    EXPECT_EQ(readText(bad), c.data) << c.name;
    EXPECT_EQ(after, resetEvent(at(kT), bad) + "\n" + stopEvent(at(kT), false) + "\n") << c.name;
    // From then on it is a history like any.
    ASSERT_FALSE(appendHistory(env_, cancelEvent(at(kT + 1)))) << c.name;
    EXPECT_EQ(readText(env_.historyFile()), after + cancelEvent(at(kT + 1)) + "\n") << c.name;
  }
  EXPECT_EQ(resetEvent(at(kT), "/q/history.jsonl.bad"),
            R"({"at":"2026-12-15T00:00:00Z","event":"reset","kept":"/q/history.jsonl.bad"})");
}

// The reply copies nothing unchecked: each line is written again.
TEST_F(historyTest, HandEditedLinesAreWrittenAgain) {
  put("var/history.jsonl",
      "{\"at\":\"2026-12-15T00:00:00Z\",\"event\":\"failure\",\"message\":\"a\xff\xe4\xb8<b>\"}\n"
      "{ \"at\" : \"2026-12-15T00:00:01Z\" , \"event\" : \"cancel\" }\n"
      "{\"at\":\"2026-12-15T00:00:02Z\",\"event\xc0\":\"cancel\",\"event\":\"stop\",\"n\":1e999}\n");
  const std::string reply = historyReply(env_);
  EXPECT_TRUE(validUTF8(reply));
  // The lone 0xff gives one replacement character and the broken three-byte sequence gives two,
  // one for each of its bytes. In the third line the key with the stray byte is not "event", so
  // the kind comes from the later member, and 1e999 passes as written because it is not converted
  // to a number.
  EXPECT_EQ(reply,
            "{\"events\":[{\"at\":\"2026-12-15T00:00:00Z\",\"event\":\"failure\",\"message\":\"a\xEF\xBF\xBD\xEF\xBF\xBD"
            "\xEF\xBF\xBD\\u003cb\\u003e\"},{\"at\":\"2026-12-15T00:00:01Z\",\"event\":\"cancel\"},"
            "{\"at\":\"2026-12-15T00:00:02Z\",\"event\xEF\xBF\xBD\":\"cancel\",\"event\":\"stop\",\"n\":1e999}]}\n");
}

TEST_F(historyTest, BootTime) {
  // The value is found between other lines; below, a btime that is no number has to give nothing
  // and not a zero.
  put("proc/stat", "cpu  1 2 3\nintr 5\nbtime 1797292770\nprocesses 9\n");
  EXPECT_EQ(bootTime(env_), std::optional<int64_t>(1797292770));
  put("proc/stat", "cpu  1 2 3\nbtime x\n");
  EXPECT_EQ(bootTime(env_), std::nullopt);
}

TEST_F(historyTest, BootByAlarm) {
  const int64_t wake = kT + 7 * 3600;
  // The accepted boots run from wake - 60 to wake + 600, both ends included. In the case with
  // three armings, the third is stamped after the boot and is ignored, and the second replaces the
  // first, whose wake is an hour later and would not match. The resume line comes after its arming
  // and must not disarm it.
  struct tc {
    std::string name;
    std::vector<std::string> events;
    int64_t boot;
    bool want;
  } cases[] = {
      {"no history", {}, wake + 30, false},
      {"at the wake", {armEvent(at(kT - 3600), at(kT), at(wake), armSource::page)}, wake + 30, true},
      {"a minute early", {armEvent(at(kT - 3600), at(kT), at(wake), armSource::page)}, wake - 60, true},
      {"two minutes early", {armEvent(at(kT - 3600), at(kT), at(wake), armSource::page)}, wake - 120, false},
      {"ten minutes late", {armEvent(at(kT - 3600), at(kT), at(wake), armSource::page)}, wake + 600, true},
      {"eleven minutes late", {armEvent(at(kT - 3600), at(kT), at(wake), armSource::page)}, wake + 660, false},
      {"the last arming before the boot counts",
       {armEvent(at(kT - 7200), at(kT), at(wake + 3600), armSource::page),
        armEvent(at(kT - 3600), at(kT), at(wake), armSource::keeper),
        armEvent(at(wake + 100), at(kT + 86400), at(wake + 86400), armSource::start)},
       wake + 30, true},
      {"cancelled after arming", {armEvent(at(kT - 3600), at(kT), at(wake), armSource::page), cancelEvent(at(kT - 60))},
       wake + 30, false},
      {"paused after arming: the alarms were cleared",
       {armEvent(at(kT - 3600), at(kT), at(wake), armSource::page), pauseEvent(at(kT - 60))}, wake + 30, false},
      {"resumed: the arming after it counts",
       {armEvent(at(kT - 7200), at(kT), at(wake), armSource::page), pauseEvent(at(kT - 3600)),
        armEvent(at(kT - 1800), at(kT), at(wake), armSource::page), resumeEvent(at(kT - 1800))},
       wake + 30, true},
      // Stamps carry the zone's offset: each is read at its own instant.
      {"stamped west of UTC",
       inZone("America/New_York", [&] { return texts{armEvent(at(kT - 3600), at(kT), at(wake), armSource::page)}; }),
       wake + 30, true},
      {"stamped east of UTC",
       inZone("Asia/Shanghai", [&] { return texts{armEvent(at(kT - 3600), at(kT), at(wake), armSource::page)}; }),
       wake + 30, true},
      {"armed west of UTC just before the boot",
       inZone("America/New_York", [&] { return texts{armEvent(at(wake - 60), at(kT), at(wake), armSource::page)}; }),
       wake + 30, true},
      {"armed east of UTC just after the boot",
       inZone("Asia/Shanghai", [&] { return texts{armEvent(at(wake + 60), at(kT), at(wake), armSource::page)}; }),
       wake + 30, false},
  };
  for (const tc& c : cases) {
    fs::remove(env_.historyFile());
    // Lines go in oldest first, because bootByAlarm keeps the last matching line in file order and
    // does not sort by time.
    for (const std::string& e : c.events) ASSERT_FALSE(appendHistory(env_, e));
    EXPECT_EQ(bootByAlarm(env_, c.boot), c.want) << c.name << "\n" << file();
  }
}

TEST_F(historyTest, JobEventForms) {
  EXPECT_EQ(armJobEvent(at(kT), at(kT + 3600), at(kT + 7200), armSource::page, "borg-backup.timer", at(kT + 5400),
                        at(kT + 5100)),
            R"({"at":"2026-12-15T00:00:00Z","event":"arm","offAt":"2026-12-15T01:00:00Z",)"
            R"("wakeAt":"2026-12-15T02:00:00Z","source":"page","job":"borg-backup.timer",)"
            R"("jobAt":"2026-12-15T01:30:00Z","jobAlarmAt":"2026-12-15T01:25:00Z"})");
  EXPECT_EQ(jobWakeEvent(at(kT), "borg-backup.timer", at(kT - 60)),
            R"({"at":"2026-12-15T00:00:00Z","event":"jobWake","job":"borg-backup.timer",)"
            R"("alarmAt":"2026-12-14T23:59:00Z"})");
  EXPECT_EQ(jobEndEvent(at(kT), "任务时段 3:00（90 分钟）", "limit"),
            R"({"at":"2026-12-15T00:00:00Z","event":"jobEnd","job":"任务时段 3:00（90 分钟）","state":"limit"})");
  // With the job left at its default, "job" and "jobAt" are left out entirely, not written empty.
  EXPECT_EQ(jobOffEvent(at(kT), at(kT + 60), at(kT + 7200), at(kT + 7200)),
            R"({"at":"2026-12-15T00:00:00Z","event":"jobOff","offAt":"2026-12-15T00:01:00Z",)"
            R"("wakeAt":"2026-12-15T02:00:00Z","alarmAt":"2026-12-15T02:00:00Z"})");
  EXPECT_EQ(jobOffEvent(at(kT), at(kT + 60), at(kT + 7200), at(kT + 3300), "b.timer", at(kT + 3600)),
            R"({"at":"2026-12-15T00:00:00Z","event":"jobOff","offAt":"2026-12-15T00:01:00Z",)"
            R"("wakeAt":"2026-12-15T02:00:00Z","alarmAt":"2026-12-15T00:55:00Z","job":"b.timer",)"
            R"("jobAt":"2026-12-15T01:00:00Z"})");
}

TEST_F(historyTest, JobAlarmBeforeTheBoot) {
  const std::string armJob = armJobEvent(at(kT), at(kT + 3600), at(kT + 7 * 3600), armSource::page, "a.timer",
                                         at(kT + 3 * 3600), at(kT + 3 * 3600 - 300));
  const std::string armPlain = armEvent(at(kT + 60), at(kT + 3600), at(kT + 7 * 3600), armSource::page);
  // Written at 04:00 for a job at 05:00, with its alarm five minutes ahead at 04:55. Here the
  // alarm is named "alarmAt", where an arm event says "jobAlarmAt".
  const std::string offForNext = jobOffEvent(at(kT + 4 * 3600), at(kT + 4 * 3600 + 60), at(kT + 7 * 3600),
                                             at(kT + 5 * 3600 - 300), "b.timer", at(kT + 5 * 3600));
  // The alarm is at 02:55 and the job at 03:00, so boots from 02:54 to 03:05 count.
  const int64_t alarm = kT + 3 * 3600 - 300;
  struct testCase {
    const char* what;
    std::vector<std::string> lines;
    int64_t boot;
    std::string wantJob;  // empty: none
  };
  const testCase cases[] = {
      {"at the alarm", {armJob}, alarm + 30, "a.timer"},
      {"a minute before it", {armJob}, alarm - 60, "a.timer"},
      {"ten minutes after it", {armJob}, alarm + 600, "a.timer"},
      {"eleven minutes after it", {armJob}, alarm + 660, ""},
      {"an arming without a job since", {armJob, armPlain}, alarm + 30, ""},
      {"a cancel since", {armJob, cancelEvent(at(kT + 60))}, alarm + 30, ""},
      {"the power-off after a job, for the next", {armJob, offForNext}, kT + 5 * 3600 - 280, "b.timer"},
      {"a torn line after it", {armJob, "{\"at\":\"2026-12-15T00:01:00Z\",\"event\":\"ar"}, alarm + 30, "a.timer"},
      {"no history", {}, alarm, ""},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(env_.historyFile());
    // The argument reads the old content before put truncates the file, so this appends one line.
    // It writes the torn line's bytes as they are.
    for (const std::string& l : c.lines) put("var/history.jsonl", readFile(env_.historyFile()).value + l + "\n");
    const auto got = jobAlarmBefore(env_, c.boot);
    EXPECT_EQ(got ? got->Job : "", c.wantJob);
    // The morning wake is at 07:00, hours from the boots used here, so bootByAlarm can say yes
    // only through the job's alarm. This covers its fallback to jobAlarmBefore.
    EXPECT_EQ(bootByAlarm(env_, c.boot), !c.wantJob.empty());
  }
  put("var/history.jsonl", armJob + "\n");
  const auto got = jobAlarmBefore(env_, alarm);
  ASSERT_TRUE(got);
  // The stamps are read in seconds and given back in nanoseconds, hence the factor in these three
  // checks.
  EXPECT_EQ(got->JobAt, (kT + 3 * 3600) * kSecond);
  EXPECT_EQ(got->AlarmAt, alarm * kSecond);
  EXPECT_EQ(got->WakeAt, (kT + 7 * 3600) * kSecond);
}

TEST_F(historyTest, JobWaitOverSinceTheBoot) {
  const int64_t boot = kT + 3 * 3600;
  const std::string armJob = armJobEvent(at(kT), at(kT + 3600), at(kT + 7 * 3600), armSource::page, "a.timer",
                                         at(boot + 300), at(boot));
  // Recorded 40 seconds after the boot, yet a jobWake starts the wait and does not end it, so it
  // must not count as over.
  const std::string woken = jobWakeEvent(at(boot + 40), "a.timer", at(boot));
  struct testCase {
    const char* what;
    std::vector<std::string> lines;
    bool want;
  };
  // In the second case the arming and the cancel would both end the wait by their kind; only their
  // times, before the boot, rule them out. A failure after the boot is the reverse: the time fits
  // but the kind does not.
  const testCase cases[] = {
      {"woken, nothing since", {armJob, woken}, false},
      {"an arming before the boot only", {armJob, cancelEvent(at(boot - 60)), armJob, woken}, false},
      {"a request armed since", {armJob, woken, armEvent(at(boot + 600), at(kT + 25 * 3600), at(kT + 31 * 3600),
                                                         armSource::page)}, true},
      {"a cancel since", {armJob, woken, cancelEvent(at(boot + 600))}, true},
      {"a pause since", {armJob, woken, pauseEvent(at(boot + 600))}, true},
      {"the job ended since", {armJob, woken, jobEndEvent(at(boot + 900), "a.timer", "done")}, true},
      {"the power-off after it", {armJob, woken, jobOffEvent(at(boot + 900), at(boot + 960), at(kT + 7 * 3600),
                                                             at(kT + 7 * 3600))}, true},
      {"a failure since", {armJob, woken, failureEvent(at(boot + 600), "x")}, false},
      {"no history", {}, false},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(env_.historyFile());
    for (const std::string& l : c.lines) put("var/history.jsonl", readFile(env_.historyFile()).value + l + "\n");
    EXPECT_EQ(jobWaitOverSince(env_, boot), c.want);
  }
}

TEST_F(historyTest, RecordStart) {
  const int64_t wake = kT;
  ASSERT_FALSE(appendHistory(env_, armEvent(at(kT - 8 * 3600), at(kT - 7 * 3600), at(wake), armSource::page)));
  // The boot comes 20 seconds after the armed wake, inside the window, so the start is expected
  // with byAlarm true. The event's own stamp comes from the clock, set 25 seconds later.
  put("proc/stat", "btime " + std::to_string(wake + 20) + "\n");
  now_ = wake + 45;
  recordStart(env_);
  const std::vector<std::string> events = readHistory(env_, 0);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], startEvent(at(wake + 45), wake + 20, true));
}

TEST_F(historyTest, ShuttingDown) {
  // The file gives the time in microseconds, hence the factor of a million. With the clock at kT
  // the limit is kT + 60, so 50 seconds ahead counts and 600 does not. The USEC line is tried both
  // first and after another line.
  struct tc {
    std::string name;
    std::string scheduled;  // empty: no file
    bool want;
  } cases[] = {
      {"nothing scheduled", "", false},
      {"due now", "USEC=" + std::to_string(kT * 1000000) + "\nWARN_WALL=1\nMODE=poweroff\n", true},
      {"due within a minute", "MODE=poweroff\nUSEC=" + std::to_string((kT + 50) * 1000000) + "\n", true},
      {"due later", "USEC=" + std::to_string((kT + 600) * 1000000) + "\nMODE=poweroff\n", false},
      {"unreadable time", "USEC=soon\n", false},
  };
  for (const tc& c : cases) {
    // Removes the previous case's file, since a case with an empty text writes none and needs it
    // to be absent.
    fs::remove_all(env_.ProcDir + "/1");
    if (!c.scheduled.empty()) put("proc/1/root/run/systemd/shutdown/scheduled", c.scheduled);
    EXPECT_EQ(hostShuttingDown(env_), c.want) << c.name;
  }
}

}  // namespace
}  // namespace noctwake
