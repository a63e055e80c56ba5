#include "history/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <mutex>

#include "base/file_write.h"
#include "base/read_file.h"
#include "hostfile/host_files.h"
#include "json/json.h"
#include "json/json_read.h"
#include "json/utf8.h"

namespace noctwake {

namespace {

std::string stamp(const instant& t) { return formatTimestamp(t); }

std::string stampSeconds(int64_t secs) {
  std::string out;
  formatTimestampSeconds(secs, true, out);
  return out;
}

// {"at":...,"event":...  left open for the event's own members.
jsonObject head(std::string& out, const instant& at, std::string_view kind) {
  jsonObject o(out);
  o.text("at", stamp(at)).text("event", kind);
  return o;
}

bool digits(std::string_view s, size_t from, size_t n, int& out) {
  if (from + n > s.size()) return false;
  out = 0;
  for (size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// The instant of the timestamp form formatTimestamp writes.
bool parseStamp(std::string_view s, int64_t& out) {
  int y, mo, d, h, mi, sec;
  if (s.size() < 20 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, sec)) {
    return false;
  }
  int offset = 0;
  const std::string_view zone = s.substr(19);
  if (zone != "Z") {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, oh) || zone[3] != ':' ||
        !digits(zone, 4, 2, om)) {
      return false;
    }
    offset = (oh * 60 + om) * 60 * (zone[0] == '-' ? -1 : 1);
  }
  tm parts{};
  parts.tm_year = y - 1900;
  parts.tm_mon = mo - 1;
  parts.tm_mday = d;
  parts.tm_hour = h;
  parts.tm_min = mi;
  parts.tm_sec = sec;
  out = static_cast<int64_t>(timegm(&parts)) - offset;
  return true;
}

// Replaces the file with data: a new temporary file (never through a link),
// synced, renamed over the file, the directory synced.
error replaceFile(const hostEnv& env, std::string_view data) {
  const std::string tmp = env.historyTempFile();
  if (error err = writeTempFile(tmp, data)) return err;
  if (::rename(tmp.c_str(), env.historyFile().c_str()) != 0) return pathError("rename", tmp, errno);
  syncDir(env.VarDir);
  return {};
}

// The "at" of one line, when the line reads as an event.
bool eventTime(std::string_view line, int64_t& at, std::string* kind = nullptr,
               std::string* wakeAt = nullptr) {
  std::string atText, kindText, wakeText;
  const jsonField fields[] = {{"at", &atText}, {"event", &kindText}, {"wakeAt", &wakeText}};
  if (readJSONRecord(line, fields, unknownMembers::skip, afterValue::onlySpace)) return false;
  if (kindText.empty() || !parseStamp(atText, at)) return false;
  if (kind) *kind = std::move(kindText);
  if (wakeAt) *wakeAt = std::move(wakeText);
  return true;
}

// Calls fn for each line of the text, a last line without its line feed included.
template <class F>
void forEachLine(std::string_view text, F fn) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// A line this service could have written: shorter than the limit with its line feed.
bool withinLimit(std::string_view line) { return line.size() < kHistoryMaxLineBytes; }

error notRegular(const std::string& path) { return newError("open " + path + ": not a regular file"); }

// Why an entry of this type is no journal: a link is never followed, and
// anything but a regular file is never opened.
error refusal(const std::string& path, mode_t mode) {
  if (S_ISLNK(mode)) return pathError("open", path, ELOOP);
  if (S_ISDIR(mode)) return pathError("open", path, EISDIR);
  return notRegular(path);
}

// Opens the journal, refused unless it is a regular file. The entry is
// looked at first, so nothing else there (a FIFO, a device) is opened at all;
// one put there in between is opened without waiting (O_NONBLOCK) and seen
// on the descriptor. Never through a link.
int openJournal(const std::string& path, int flags, error& err) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    err = refusal(path, st.st_mode);
    return -1;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    err = pathError("open", path, errno);
    return -1;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    err = notRegular(path);
    return -1;
  }
  return fd;
}

// The journal's text through fd: the whole file up to the read limit; of a
// larger one, its last kMaxFileSize bytes from the first line that starts
// there (cut is then true).
error readJournal(int fd, const std::string& path, std::string& text, bool& cut) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return pathError("stat", path, errno);
  const auto size = static_cast<size_t>(std::max<off_t>(st.st_size, 0));
  cut = size > kMaxFileSize;
  // One byte before the tail tells whether it starts a line.
  size_t at = cut ? size - kMaxFileSize - 1 : 0;
  const size_t want = cut ? kMaxFileSize + 1 : kMaxFileSize;
  text.assign(std::min(size, want), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(at + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("read", path, errno);
    }
    if (n == 0) break;  // cut short meanwhile
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  if (cut) {
    const size_t nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  return {};
}

// The journal's text for a reader; empty when it does not read.
std::string journalText(const hostEnv& env) {
  const std::string path = env.historyFile();
  error err;
  const int fd = openJournal(path, O_RDONLY, err);
  if (fd < 0) return {};
  std::string text;
  bool cut = false;
  if (readJournal(fd, path, text, cut)) text.clear();
  ::close(fd);
  return text;
}

// The marker put where a text was cut: "[... N bytes dropped ...]".
std::string dropMarker(size_t dropped) { return "[... " + std::to_string(dropped) + " bytes dropped ...]"; }

// The text, or its longest start that fits in budget bytes of JSON string
// content with the marker after it. Cut between characters, so it stays
// valid UTF-8; a byte outside well-formed UTF-8 counts as the \ufffd it is
// written as.
std::string fitText(std::string_view text, size_t budget) {
  std::string encoded;
  appendJSONString(encoded, text);
  if (encoded.size() - 2 <= budget) return std::string(text);
  // The marker for the most that could be dropped is the longest.
  const size_t marker = dropMarker(text.size()).size();
  size_t used = 0, i = 0;
  while (i < text.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
    const size_t n = *p < 0x80 ? 1 : std::max<size_t>(1, utf8SequenceLength(p, text.size() - i));
    encoded.clear();
    appendJSONString(encoded, text.substr(i, n));
    if (used + (encoded.size() - 2) + marker > budget) break;
    used += encoded.size() - 2;
    i += n;
  }
  return std::string(text.substr(0, i)) + dropMarker(text.size() - i);
}

// An event whose last member is a free text: make(text) builds its line,
// the text cut so that the line fits the limit with its line feed.
template <class F>
std::string withFreeText(F make, std::string_view text) {
  const size_t fixed = make(std::string_view("")).size();
  const size_t room = kHistoryMaxLineBytes - 1 - std::min(fixed, kHistoryMaxLineBytes - 1);
  return make(fitText(text, room));
}

}  // namespace

bool parseEventTime(std::string_view stamp, int64_t& out) { return parseStamp(stamp, out); }

std::string_view armSourceName(armSource s) {
  switch (s) {
    case armSource::page: return "page";
    case armSource::start: return "start";
    case armSource::keeper: return "keeper";
  }
  return "page";
}

std::string startEvent(const instant& at, int64_t bootSeconds, bool byAlarm) {
  std::string out;
  head(out, at, "start").text("btime", stampSeconds(bootSeconds)).boolean("byAlarm", byAlarm).close();
  return out;
}

std::string armEvent(const instant& at, const instant& offAt, const instant& wakeAt, armSource source) {
  std::string out;
  head(out, at, "arm")
      .text("offAt", stamp(offAt))
      .text("wakeAt", stamp(wakeAt))
      .text("source", armSourceName(source))
      .close();
  return out;
}

std::string armJobEvent(const instant& at, const instant& offAt, const instant& wakeAt, armSource source,
                        std::string_view job, const instant& jobAt, const instant& jobAlarmAt) {
  std::string out;
  head(out, at, "arm")
      .text("offAt", stamp(offAt))
      .text("wakeAt", stamp(wakeAt))
      .text("source", armSourceName(source))
      .text("job", job)
      .text("jobAt", stamp(jobAt))
      .text("jobAlarmAt", stamp(jobAlarmAt))
      .close();
  return out;
}

std::string jobWakeEvent(const instant& at, std::string_view job, const instant& alarmAt) {
  std::string out;
  head(out, at, "jobWake").text("job", job).text("alarmAt", stamp(alarmAt)).close();
  return out;
}

std::string jobEndEvent(const instant& at, std::string_view job, std::string_view state) {
  std::string out;
  head(out, at, "jobEnd").text("job", job).text("state", state).close();
  return out;
}

std::string jobOffEvent(const instant& at, const instant& offAt, const instant& wakeAt, const instant& alarmAt,
                        std::string_view job, const instant& jobAt) {
  std::string out;
  jsonObject o = head(out, at, "jobOff");
  o.text("offAt", stamp(offAt)).text("wakeAt", stamp(wakeAt)).text("alarmAt", stamp(alarmAt));
  if (!job.empty()) o.text("job", job).text("jobAt", stamp(jobAt));
  o.close();
  return out;
}

std::string postponeEvent(const instant& at, const instant& until, std::string_view reason) {
  return withFreeText(
      [&](std::string_view r) {
        std::string out;
        head(out, at, "postpone").text("until", stamp(until)).text("reason", r).close();
        return out;
      },
      reason);
}

std::string skipEvent(const instant& at, std::string_view reason) {
  return withFreeText(
      [&](std::string_view r) {
        std::string out;
        head(out, at, "skip").text("reason", r).close();
        return out;
      },
      reason);
}

std::string cancelEvent(const instant& at) {
  std::string out;
  head(out, at, "cancel").close();
  return out;
}

std::string pauseEvent(const instant& at) {
  std::string out;
  head(out, at, "pause").close();
  return out;
}

std::string resumeEvent(const instant& at) {
  std::string out;
  head(out, at, "resume").close();
  return out;
}

std::string failureEvent(const instant& at, std::string_view message) {
  return withFreeText(
      [&](std::string_view m) {
        std::string out;
        head(out, at, "failure").text("message", m).close();
        return out;
      },
      message);
}

std::string stopEvent(const instant& at, bool shuttingDown) {
  std::string out;
  head(out, at, "stop").boolean("shuttingDown", shuttingDown).close();
  return out;
}

std::string resetEvent(const instant& at, std::string_view kept) {
  std::string out;
  head(out, at, "reset").text("kept", kept).close();
  return out;
}

std::string historyBadFile(const hostEnv& env) { return env.historyFile() + ".bad"; }

std::string historyProblem(const hostEnv& env) {
  const std::string path = env.historyFile();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? std::string() : "无法写入开关机记录：" + pathError("open", path, errno).text();
  }
  if (S_ISREG(st.st_mode)) return {};
  return "无法写入开关机记录：" + refusal(path, st.st_mode).text();
}

error appendHistory(const hostEnv& env, std::string_view event) {
  if (!withinLimit(event) || event.find('\n') != std::string_view::npos) {
    return newError("history: an event of " + std::to_string(event.size()) + " bytes is no line");
  }
  if (env.Recorded) env.Recorded(event);
  // One writer at a time: the count of lines and the replace must agree.
  static std::mutex mu;
  std::lock_guard lock(mu);

  const std::string path = env.historyFile();
  error err;
  const int fd = openJournal(path, O_RDWR | O_APPEND | O_CREAT, err);
  if (fd < 0) return err;
  std::string content;
  bool cut = false;
  if (error readErr = readJournal(fd, path, content, cut)) {
    ::close(fd);
    return readErr;
  }
  std::string line(event);
  line += '\n';

  // Whole lines, and a torn last one (a power cut mid-write).
  std::vector<std::string_view> whole;
  forEachLine(content, [&](std::string_view l) { whole.push_back(l); });
  std::string_view torn;
  if (!content.empty() && content.back() != '\n') {
    torn = whole.back();
    whole.pop_back();
  }
  int64_t at = 0;
  const bool journal = std::any_of(whole.begin(), whole.end(), [&](std::string_view l) { return eventTime(l, at); }) ||
                       (whole.empty() && !cut && withinLimit(torn));
  if (!journal) {
    // Kept for its owner to look at; the history starts again, saying so.
    ::close(fd);
    const std::string bad = historyBadFile(env);
    if (::rename(path.c_str(), bad.c_str()) != 0) return pathError("rename", path + " " + bad, errno);
    return replaceFile(env, resetEvent(env.Now(), bad) + "\n" + line);
  }
  const size_t lines = whole.size() + (torn.empty() ? 0 : 1);
  const bool overlong = !std::all_of(whole.begin(), whole.end(), withinLimit) || !withinLimit(torn);
  if (cut || overlong || lines + 1 > kHistoryMaxLines || content.size() + line.size() + 1 > kMaxFileSize) {
    // Keep the newest whole lines within the limit; a torn one goes with the oldest.
    std::vector<std::string_view> kept;
    size_t bytes = line.size();
    for (auto it = whole.rbegin(); it != whole.rend() && kept.size() < kHistoryKeepLines - 1; ++it) {
      if (!withinLimit(*it)) continue;
      if (bytes + it->size() + 1 > kHistoryKeepBytes) break;
      bytes += it->size() + 1;
      kept.push_back(*it);
    }
    std::string data;
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
      data += *it;
      data += '\n';
    }
    ::close(fd);
    return replaceFile(env, data + line);
  }
  if (!torn.empty()) line.insert(line.begin(), '\n');
  err = writeAll(fd, line, path);
  if (!err && ::fdatasync(fd) != 0) err = pathError("sync", path, errno);
  ::close(fd);
  return err;
}

std::vector<std::string> readHistory(const hostEnv& env, int64_t sinceSeconds) {
  std::vector<std::string> out;
  const std::string content = journalText(env);
  forEachLine(content, [&](std::string_view line) {
    int64_t at;
    if (!withinLimit(line) || !eventTime(line, at) || at < sinceSeconds) return;
    // Written again from what was read: a hand-edited line's odd bytes never pass.
    std::string checked;
    if (!rewriteJSON(line, checked)) out.push_back(std::move(checked));
  });
  return out;
}

std::optional<int64_t> bootTime(const hostEnv& env) {
  auto [content, err] = readFile(env.ProcDir + "/stat");
  if (err) return std::nullopt;
  return parseBootTime(content);
}

bool bootByAlarm(const hostEnv& env, int64_t bootSeconds) {
  const std::string content = journalText(env);
  // The wake of the last cycle armed before the boot.
  bool armed = false;
  int64_t wake = 0;
  forEachLine(content, [&](std::string_view line) {
    int64_t at = 0, w = 0;
    std::string kind, wakeText;
    if (!withinLimit(line) || !eventTime(line, at, &kind, &wakeText) || at >= bootSeconds) return;
    if (kind == "arm" && parseStamp(wakeText, w)) {
      armed = true;
      wake = w;
    }
    // A cancel or a pause leaves nothing armed.
    if (kind == "cancel" || kind == "pause") armed = false;
  });
  if (!armed) return false;
  if (bootSeconds >= wake - kMinute / kSecond && bootSeconds <= wake + kAlarmBootWindow / kSecond) return true;
  return jobAlarmBefore(env, bootSeconds).has_value();
}

std::optional<jobAlarmArmed> jobAlarmBefore(const hostEnv& env, int64_t bootSeconds) {
  auto [content, err] = readFile(env.historyFile());
  if (err) return std::nullopt;
  std::optional<jobAlarmArmed> last;
  forEachLine(content, [&](std::string_view line) {
    std::string atText, kind, wakeText, job, jobAtText, jobAlarmText, alarmText;
    const jsonField fields[] = {{"at", &atText},          {"event", &kind},      {"wakeAt", &wakeText},
                                {"job", &job},            {"jobAt", &jobAtText}, {"jobAlarmAt", &jobAlarmText},
                                {"alarmAt", &alarmText}};
    int64_t at = 0;
    if (readJSONRecord(line, fields, unknownMembers::skip, afterValue::onlySpace) || !parseStamp(atText, at) ||
        at >= bootSeconds) {
      return;
    }
    if (kind == "cancel" || kind == "pause") last.reset();
    if (kind != "arm" && kind != "jobOff") return;
    // A jobOff names the alarm it set "alarmAt"; an arm, its job's "jobAlarmAt".
    if (kind == "arm") alarmText = jobAlarmText;
    int64_t wake = 0, jobAt = 0, alarm = 0;
    if (job.empty() || !parseStamp(wakeText, wake) || !parseStamp(alarmText, alarm) ||
        !parseStamp(jobAtText, jobAt)) {
      last.reset();
      return;
    }
    last = jobAlarmArmed{job, jobAt * kSecond, alarm * kSecond, wake * kSecond};
  });
  if (!last) return std::nullopt;
  const int64_t alarm = last->AlarmAt / kSecond;
  if (bootSeconds < alarm - kMinute / kSecond || bootSeconds > alarm + kAlarmBootWindow / kSecond) return std::nullopt;
  return last;
}

bool jobWaitOverSince(const hostEnv& env, int64_t bootSeconds) {
  const std::string content = journalText(env);
  bool over = false;
  forEachLine(content, [&](std::string_view line) {
    int64_t at = 0;
    std::string kind;
    if (over || !withinLimit(line) || !eventTime(line, at, &kind) || at < bootSeconds) return;
    over = kind == "arm" || kind == "cancel" || kind == "pause" || kind == "jobEnd" || kind == "jobOff";
  });
  return over;
}

void recordStart(const hostEnv& env) {
  const std::optional<int64_t> boot = bootTime(env);
  if (!boot) return;
  (void)appendHistory(env, startEvent(env.Now(), *boot, bootByAlarm(env, *boot)));
}

bool hostShuttingDown(const hostEnv& env) {
  auto [content, err] = readFile(env.ScheduledShutdownFile);
  if (err) return false;
  const int64_t at = parseScheduledShutdown(content).seconds();
  return at >= 0 && at <= unixSeconds(env.Now()) + 60;
}

std::string historyReply(const hostEnv& env) {
  const std::vector<std::string> events =
      readHistory(env, unixSeconds(env.Now()) - kHistoryReplySpan / kSecond);
  std::string out;
  jsonObject o(out);
  std::string& list = o.value("events");
  list += '[';
  for (size_t i = 0; i < events.size(); ++i) {
    if (i > 0) list += ',';
    list += events[i];
  }
  list += ']';
  o.textOmitEmpty("historyError", historyProblem(env));
  o.close();
  out += '\n';
  return out;
}

}  // namespace noctwake
