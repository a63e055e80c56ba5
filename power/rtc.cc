#include "power/rtc.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "json/json.h"
#include "proc/subprocess.h"

namespace noctwake {

namespace {

bool hasRTCPrefix(std::string_view name) { return name.size() >= 3 && name.substr(0, 3) == "rtc"; }

// An optional sign, then one or more ASCII digits, within the int64 range.
bool isInt64Text(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

}  // namespace

std::string toJSON(const std::vector<rtc>& list) {
  std::string out;
  appendJSON(out, list);
  return out;
}

void appendJSON(std::string& out, const std::vector<rtc>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); i++) {
    if (i > 0) out += ',';
    jsonObject(out).text("name", list[i].Name).text("wakeAlarm", list[i].WakeAlarm).close();
  }
  out += ']';
}

// The listing is read with getdents64 into one buffer, not through
// opendir: that saves the status report an fstat and a 32 KiB allocation.
result<std::vector<rtc>> listRTCs(const hostEnv& env) {
  const std::string& dirPath = env.DevDir;
  const int fd = ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return {{}, wrapf("无法读取 RTC：", newError("open " + dirPath + ": " + errnoText(errno)))};
  }
  std::vector<rtc> list;
  error err;
  alignas(struct dirent64) char buf[32768];
  ssize_t n;
  while (!err && (n = getdents64(fd, buf, sizeof buf)) != 0) {
    if (n < 0) {
      err = newError("readdir " + dirPath + ": " + errnoText(errno));
      break;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* ent = reinterpret_cast<const struct dirent64*>(buf + at);
      at += ent->d_reclen;
      if (ent->d_ino == 0) continue;  // a deleted entry, as readdir skips it
      std::string_view name = ent->d_name;
      if (!hasRTCPrefix(name)) continue;
      bool isDir = ent->d_type == DT_DIR;
      if (ent->d_type == DT_UNKNOWN) {
        // Some file systems leave the type to lstat: the entry's own type, links not followed.
        std::string path = dirPath + "/" + std::string(name);
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
          if (errno == ENOENT) continue;  // removed since it was read
          err = newError("lstat " + path + ": " + errnoText(errno));
          break;
        }
        isDir = S_ISDIR(st.st_mode);
      }
      if (isDir) continue;
      list.push_back(rtc{std::string(name), ""});
    }
  }
  ::close(fd);
  if (err) return {{}, wrapf("无法读取 RTC：", err)};
  // std::string compares bytes as unsigned char.
  std::sort(list.begin(), list.end(), [](const rtc& a, const rtc& b) { return a.Name < b.Name; });
  return {std::move(list), {}};
}

result<std::string> wakeAlarmPath(const hostEnv& env, std::string_view name) {
  if (!hasRTCPrefix(name) || name.size() == 3 || !isInt64Text(name.substr(3))) {
    return {"", newError("RTC 名称不合法")};
  }
  std::string path = env.DevDir + "/" + std::string(name);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    return {"", newError("RTC " + std::string(name) + " 不支持 wakealarm")};
  }
  return {std::move(path), {}};
}

error setWakeAlarm(const hostEnv& env, std::string_view name, const instant& at) {
  auto [path, err] = wakeAlarmPath(env, name);
  if (err) return err;
  return runRTCWake(env, path, {"-m", "no", "-t", std::to_string(unixSeconds(at))});
}

error clearWakeAlarms(const hostEnv& env) {
  auto [list, err] = listRTCs(env);
  if (err) return err;
  for (const rtc& r : list) {
    // The bare rtc and names without a device are no alarms to clear.
    auto [path, pathErr] = wakeAlarmPath(env, r.Name);
    if (pathErr) continue;
    if (error runErr = runRTCWake(env, path, {"-m", "disable"})) return runErr;
  }
  return {};
}

error runRTCWake(const hostEnv& env, std::string_view device, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"-d", std::string(device)};
  argv.insert(argv.end(), args.begin(), args.end());
  runOutcome run = runProgram(env.RTCWake, argv, env.SearchPath, env.ToolTimeLimit);
  if (!run.Err) return {};
  return wrapf("rtcwake 失败：", runError(run));
}

}  // namespace noctwake
