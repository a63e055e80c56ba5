#include "history/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <mutex>

#include "base/file_write.h"
#include "base/read_file.h"
#include "json/json.h"
#include "json/json_read.h"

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

std::string postponeEvent(const instant& at, const instant& until, std::string_view reason) {
  std::string out;
  head(out, at, "postpone").text("until", stamp(until)).text("reason", reason).close();
  return out;
}

std::string skipEvent(const instant& at, std::string_view reason) {
  std::string out;
  head(out, at, "skip").text("reason", reason).close();
  return out;
}

std::string cancelEvent(const instant& at) {
  std::string out;
  head(out, at, "cancel").close();
  return out;
}

std::string failureEvent(const instant& at, std::string_view message) {
  std::string out;
  head(out, at, "failure").text("message", message).close();
  return out;
}

std::string stopEvent(const instant& at, bool shuttingDown) {
  std::string out;
  head(out, at, "stop").boolean("shuttingDown", shuttingDown).close();
  return out;
}

error appendHistory(const hostEnv& env, std::string_view event) {
  if (env.Recorded) env.Recorded(event);
  // One writer at a time: the count of lines and the replace must agree.
  static std::mutex mu;
  std::lock_guard lock(mu);

  const std::string path = env.historyFile();
  std::string line(event);
  line += '\n';
  auto [content, readErr] = readFile(path);
  if (!readErr && !content.empty()) {
    size_t lines = 0;
    for (char c : content) lines += c == '\n';
    // A torn last line (a power cut mid-write) keeps its own line.
    const bool torn = content.back() != '\n';
    if (torn) lines += 1;
    if (lines + 1 > kHistoryMaxLines) {
      // Keep the newest whole lines; a torn one goes with the oldest.
      std::vector<std::string_view> whole;
      forEachLine(content, [&](std::string_view l) { whole.push_back(l); });
      if (torn) whole.pop_back();
      const size_t from = whole.size() > kHistoryKeepLines - 1 ? whole.size() - (kHistoryKeepLines - 1) : 0;
      std::string kept;
      for (size_t i = from; i < whole.size(); ++i) {
        kept += whole[i];
        kept += '\n';
      }
      return replaceFile(env, kept + line);
    }
    if (torn) line.insert(line.begin(), '\n');
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return pathError("open", path, errno);
  error err = writeAll(fd, line, path);
  if (!err && ::fdatasync(fd) != 0) err = pathError("sync", path, errno);
  ::close(fd);
  return err;
}

std::vector<std::string> readHistory(const hostEnv& env, int64_t sinceSeconds) {
  std::vector<std::string> out;
  auto [content, err] = readFile(env.historyFile());
  if (err) return out;
  forEachLine(content, [&](std::string_view line) {
    int64_t at;
    if (eventTime(line, at) && at >= sinceSeconds) out.emplace_back(line);
  });
  return out;
}

std::optional<int64_t> bootTime(const hostEnv& env) {
  auto [content, err] = readFile(env.ProcDir + "/stat");
  if (err) return std::nullopt;
  std::optional<int64_t> out;
  forEachLine(content, [&](std::string_view line) {
    if (line.substr(0, 6) != "btime ") return;
    line.remove_prefix(6);
    int64_t v;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
    if (ec == std::errc() && p == line.data() + line.size()) out = v;
  });
  return out;
}

bool bootByAlarm(const hostEnv& env, int64_t bootSeconds) {
  auto [content, err] = readFile(env.historyFile());
  if (err) return false;
  // The wake of the last cycle armed before the boot.
  bool armed = false;
  int64_t wake = 0;
  forEachLine(content, [&](std::string_view line) {
    int64_t at = 0, w = 0;
    std::string kind, wakeText;
    if (!eventTime(line, at, &kind, &wakeText) || at >= bootSeconds) return;
    if (kind == "arm" && parseStamp(wakeText, w)) {
      armed = true;
      wake = w;
    }
    // A cancel leaves nothing armed.
    if (kind == "cancel") armed = false;
  });
  if (!armed) return false;
  return bootSeconds >= wake - kMinute / kSecond && bootSeconds <= wake + kAlarmBootWindow / kSecond;
}

void recordStart(const hostEnv& env) {
  const std::optional<int64_t> boot = bootTime(env);
  if (!boot) return;
  (void)appendHistory(env, startEvent(env.Now(), *boot, bootByAlarm(env, *boot)));
}

bool hostShuttingDown(const hostEnv& env) {
  auto [content, err] = readFile(env.ScheduledShutdownFile);
  if (err) return false;
  bool due = false;
  const int64_t now = unixSeconds(env.Now());
  forEachLine(content, [&](std::string_view line) {
    if (line.substr(0, 5) != "USEC=") return;
    line.remove_prefix(5);
    int64_t usec;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), usec);
    if (ec == std::errc() && p == line.data() + line.size()) due = usec / 1000000 <= now + 60;
  });
  return due;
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
  o.close();
  out += '\n';
  return out;
}

}  // namespace noctwake
