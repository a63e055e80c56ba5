// What the fuzz targets share: checks that abort with a message, a UTF-8
// reference written apart from the service's, and a fake host (a temporary
// folder with RTC entries, a wakealarm file, the schedule file's folder and
// host tools that exit 0 at once), so nothing a target does reaches the real host.
#ifndef NOCTWAKE_FUZZ_FUZZ_SUPPORT_H_
#define NOCTWAKE_FUZZ_FUZZ_SUPPORT_H_

#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proc/host_env.h"

namespace noctwake {

inline void fuzzDie(const std::string& what) {
  std::perror(what.c_str());
  std::abort();
}

// A broken invariant: the message and the offending values, then a crash
// that libFuzzer records with its input.
#define FUZZ_CHECK(cond, ...)                                                     \
  do {                                                                            \
    if (!(cond)) {                                                                \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::fprintf(stderr, __VA_ARGS__);                                          \
      std::fputc('\n', stderr);                                                   \
      std::abort();                                                               \
    }                                                                             \
  } while (0)

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Length of the well-formed UTF-8 sequence at the start of s (Unicode 15,
// table 3-7), or 0.
inline size_t utf8Length(std::string_view s) {
  if (s.empty()) return 0;
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = at(0);
  if (c < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len || at(1) < lo || at(1) > hi) return 0;
  for (size_t i = 2; i < len; ++i) {
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  }
  return len;
}

inline bool validUTF8(std::string_view s) {
  while (!s.empty()) {
    size_t n = utf8Length(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// s with each byte that starts no well-formed sequence replaced by U+FFFD.
inline std::string replaceInvalidUTF8(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    size_t n = utf8Length(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

inline void writeFuzzFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fuzzDie("open " + path);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) fuzzDie("write " + path);
    data.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

struct fuzzHost {
  std::string Root;
  hostEnv Env;
};

// Made once per process and removed at exit. Now is fixed, so a run depends
// on its input only: 2026-12-15T07:30:00Z, read in the zone of TZ when set.
inline fuzzHost& fuzzEnv() {
  static fuzzHost* host = [] {
    char tmpl[] = "/tmp/noctwake-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) fuzzDie("mkdtemp");
    auto* h = new fuzzHost;
    h->Root = tmpl;
    for (const char* dir : {"/dev", "/rtc", "/rtc/rtc0", "/var", "/bin"}) {
      if (::mkdir((h->Root + dir).c_str(), 0755) != 0) fuzzDie("mkdir " + h->Root + dir);
    }
    writeFuzzFile(h->Root + "/dev/rtc0", "");
    writeFuzzFile(h->Root + "/dev/rtc1", "");
    writeFuzzFile(h->Root + "/rtc/rtc0/wakealarm", "1797406200\n");
    for (const char* tool : {"/bin/rtcwake", "/bin/nsenter"}) {
      if (::symlink("/bin/true", (h->Root + tool).c_str()) != 0) fuzzDie("symlink " + h->Root + tool);
    }
    h->Env.DevDir = h->Root + "/dev";
    h->Env.RTCClassDir = h->Root + "/rtc";
    h->Env.VarDir = h->Root + "/var";
    h->Env.SearchPath = h->Root + "/bin";  // nothing else is searched
    h->Env.Now = [] { return instant{INT64_C(1797319800) * kSecond, true}; };
    std::atexit([] {
      ::nftw(
          host->Root.c_str(),
          [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 16,
          FTW_DEPTH | FTW_PHYS);
    });
    return h;
  }();
  return *host;
}

}  // namespace noctwake

#endif  // NOCTWAKE_FUZZ_FUZZ_SUPPORT_H_
