/*
 * Asks the host's systemd about timers and units through systemctl show and judges the answers.
 * readTimer and readUnit share one path: show runs the command, parseShowOutput splits its output
 * into properties, and parseTimerShow or parseUnitShow turns those into a reading or an error. The
 * judging functions work on a finished reading and run nothing. Times are whole Unix seconds, with
 * 0 for none, from the parsing through to unitRanSince.
 */
#include "jobs/timer.h"

#include <algorithm>
#include <charconv>

#include "proc/subprocess.h"
#include "schedule/clock_text.h"
#include "schedule/plan.h"

namespace noctwake {

namespace {

using props = std::map<std::string, std::string, std::less<>>;

// A property missing from the output reads as empty. The view points into the map, so the map must
// outlive it.
std::string_view get(const props& p, std::string_view key) {
  auto it = p.find(key);
  return it == p.end() ? std::string_view() : std::string_view(it->second);
}

// "Mon 2027-04-05 01:00:00 UTC": the date systemd before 259 prints for a
// timer's times whatever --timestamp says, in the program's zone, which the
// reading sets to UTC.
bool readUTCDate(std::string_view text, int64_t& out) {
  static constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  int64_t days = 0;
  int h = 0, m = 0, sec = 0;
  // The length is tested first, which makes the fixed positions after it valid to read.
  if (text.size() != 27 || text[3] != ' ' || text[14] != ' ' || text[17] != ':' || text[20] != ':' ||
      text.substr(23) != " UTC" || !parseDate(text.substr(4, 10), days)) {
    return false;
  }
  const auto two = [&](size_t at, int& v) {
    if (text[at] < '0' || text[at] > '9' || text[at + 1] < '0' || text[at + 1] > '9') return false;
    v = (text[at] - '0') * 10 + (text[at + 1] - '0');
    return true;
  };
  if (!two(15, h) || !two(18, m) || !two(21, sec) || h > 23 || m > 59 || sec > 59) return false;
  // The weekday has to agree with the date; kDays starts at Monday to match weekdayOfDate's
  // numbering.
  if (text.substr(0, 3) != kDays[static_cast<size_t>(weekdayOfDate(days))]) return false;
  // The example above gives 20913 days and 3600 seconds, so 1806886800.
  out = days * 86400 + h * 3600 + m * 60 + sec;
  return true;
}

// "@<seconds>" (--timestamp=unix) up to kLatestStamp, the date in UTC, or
// empty / "n/a" for none.
bool readStamp(std::string_view text, int64_t& out) {
  out = 0;
  if (text.empty() || text == "n/a") return true;
  if (text[0] != '@') return readUTCDate(text, out) && out >= 0 && out <= kLatestStamp;
  if (text.size() < 2) return false;
  auto [end, ec] = std::from_chars(text.data() + 1, text.data() + text.size(), out);
  // The number must fill the whole text: @12x stops early and is refused, and @-5 parses but falls
  // below 0.
  return ec == std::errc() && end == text.data() + text.size() && out >= 0 && out <= kLatestStamp;
}

// A job's number, or empty / "0" for none.
bool readJob(std::string_view text, uint32_t& out) {
  out = 0;
  if (text.empty()) return true;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool unitChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '-' ||
         c == '_' || c == '.' || c == '\\';
}

result<std::string> show(const hostEnv& env, std::string_view properties, std::string_view name,
                         std::string_view what) {
  // nsenter enters the namespaces of process 1, so that systemctl reaches the host's systemd. The
  // first -- ends nsenter's options and the second systemctl's, so a name such as -x.timer is not
  // taken for an option.
  const std::vector<std::string> args = {"-t", "1", "-m", "-u", "-i", "-n", "-p", "--", std::string(kHostSystemctl),
                                         "show", "--timestamp=unix", "-p", std::string(properties), "--",
                                         std::string(name)};
  const runOutcome run =
      runProgram(env.NSEnter, args, env.SearchPath, std::min(env.ToolTimeLimit, kUnitReadLimit), "UTC");
  const std::string prefix = "读取" + std::string(what) + " " + std::string(name) + " 失败：";
  if (run.Err) return {{}, wrapf(prefix, runError(run))};
  return {run.Output, {}};
}

}  // namespace

result<props> parseShowOutput(std::string_view text) {
  props out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without a last newline nl is npos, and nl + 1 would wrap to 0: nothing would be removed and
    // the loop would never end.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    const std::string_view key = line.substr(0, eq);
    if (eq == std::string_view::npos || key.empty() ||
        !std::all_of(key.begin(), key.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); })) {
      return {{}, newError("systemctl show 的输出无法读取")};
    }
    // Split at the first '=', so a value may hold more of them; a repeated key keeps its last
    // value.
    out[std::string(key)] = std::string(line.substr(eq + 1));
  }
  if (out.empty()) return {{}, newError("systemctl show 没有输出")};
  return {std::move(out), {}};
}

bool validUnitName(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (name.size() > 255 || dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return false;
  const std::string_view stem = name.substr(0, dot), type = name.substr(dot + 1);
  if (!std::all_of(type.begin(), type.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return false;
  const size_t at = stem.find('@');
  if (at == 0 || (at != std::string_view::npos && stem.find('@', at + 1) != std::string_view::npos)) return false;
  return std::all_of(stem.begin(), stem.end(), [](char c) { return c == '@' || unitChar(c); });
}

result<timerReading> parseTimerShow(std::string_view text) {
  auto [p, err] = parseShowOutput(text);
  if (err) return {{}, err};
  timerReading t{std::string(get(p, "LoadState")), std::string(get(p, "UnitFileState")),
                 std::string(get(p, "ActiveState")), std::string(get(p, "Unit")), 0, 0};
  if (!readStamp(get(p, "NextElapseUSecRealtime"), t.NextElapse) ||
      !readStamp(get(p, "LastTriggerUSec"), t.LastTrigger)) {
    return {{}, newError("systemctl show 的时间无法读取（需要 systemd 248 或更新的版本）")};
  }
  // An empty Unit is no error here; timerFaultOf reports it as noElapse.
  if (!t.Unit.empty() && !validUnitName(t.Unit)) return {{}, newError("systemctl show 给出的单元名不合法")};
  return {std::move(t), {}};
}

result<unitReading> parseUnitShow(std::string_view text) {
  auto [p, err] = parseShowOutput(text);
  if (err) return {{}, err};
  unitReading u{std::string(get(p, "ActiveState")), std::string(get(p, "SubState")), 0, 0};
  if (!readStamp(get(p, "InactiveExitTimestamp"), u.InactiveExit)) {
    return {{}, newError("systemctl show 的时间无法读取（需要 systemd 248 或更新的版本）")};
  }
  if (!readJob(get(p, "Job"), u.Job)) return {{}, newError("systemctl show 的输出无法读取")};
  // unitRunning would take an empty state for not running, and unitRanSince could then report a
  // finished run without knowing the state.
  if (u.ActiveState.empty()) return {{}, newError("systemctl show 没有给出 ActiveState")};
  return {std::move(u), {}};
}

result<timerReading> readTimer(const hostEnv& env, std::string_view name) {
  // Must list each property parseTimerShow reads: one left out would come back empty, not as an
  // error.
  auto [out, err] = show(env, "LoadState,UnitFileState,ActiveState,NextElapseUSecRealtime,LastTriggerUSec,Unit", name,
                         "定时器");
  if (err) return {{}, err};
  auto [t, parseErr] = parseTimerShow(out);
  // show puts this prefix on its own errors, so here it is added only to parsing errors.
  if (parseErr) return {{}, wrapf("读取定时器 " + std::string(name) + " 失败：", parseErr)};
  return {std::move(t), {}};
}

result<unitReading> readUnit(const hostEnv& env, std::string_view unit) {
  auto [out, err] = show(env, "ActiveState,SubState,InactiveExitTimestamp,Job", unit, "单元");
  if (err) return {{}, err};
  auto [u, parseErr] = parseUnitShow(out);
  if (parseErr) return {{}, wrapf("读取单元 " + std::string(unit) + " 失败：", parseErr)};
  return {std::move(u), {}};
}

timerFault timerFaultOf(const timerReading& t) {
  // The order decides which fault is reported: a not-found timer also has no enabled state and no
  // elapse, but missing is the answer that explains the others.
  if (t.LoadState != "loaded") return timerFault::missing;
  static constexpr std::string_view kEnabled[] = {"enabled", "static", "generated", "indirect", "alias"};
  if (std::find(std::begin(kEnabled), std::end(kEnabled), t.UnitFileState) == std::end(kEnabled)) {
    return timerFault::notEnabled;
  }
  // The upper bound is tested again because a reading may be built without going through
  // readStamp.
  if (t.NextElapse <= 0 || t.NextElapse > kLatestStamp || t.Unit.empty()) return timerFault::noElapse;
  return timerFault::none;
}

std::string timerProblem(std::string_view name, const timerReading& t) {
  const std::string n(name);
  switch (timerFaultOf(t)) {
    case timerFault::missing:
      return "定时器 " + n + " 不存在";
    case timerFault::notEnabled:
      return "定时器 " + n + " 未启用";
    case timerFault::noElapse:
      return "定时器 " + n + " 没有下次触发时间";
    case timerFault::none:
      break;
  }
  return {};
}

bool unitRunning(const unitReading& u) {
  // A queued job counts as running even while the unit is still inactive.
  if (u.Job != 0) return true;
  // A unit that is active but exited has no process left, such as a oneshot with RemainAfterExit,
  // so it counts as done.
  if (u.ActiveState == "active") return u.SubState != "exited";
  return u.ActiveState == "activating" || u.ActiveState == "deactivating" || u.ActiveState == "reloading" ||
         u.ActiveState == "refreshing";
}

bool unitRanSince(const unitReading& u, int64_t since) {
  // InactiveExit is when the unit last left the inactive state, so a run that began in the same
  // second as since counts. The test for 0 matters when since is 0 or less: a unit with no
  // recorded run would pass otherwise.
  return u.InactiveExit != 0 && u.InactiveExit >= since && !unitRunning(u);
}

}  // namespace noctwake
