#include "zone/local_zone.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/read_file.h"
#include "watch/change_watch.h"

namespace noctwake {

namespace {

struct zoneState {
  std::mutex Mu;
  bool Managed = false;  // TZ was unset at the start
  std::optional<std::string> StartTZ;
  std::string File;
  std::string Error;
  // Read without the lock by every status report: almost always false.
  std::atomic<bool> HasError{false};
  int Copy = -1;  // the memory file TZ names, -1 while UTC
  std::string Bytes;  // the zone in effect; empty while UTC
  uint64_t Generation = 0;
};

zoneState& state() {
  static zoneState* s = new zoneState;  // never destroyed: threads may use it to the end
  return *s;
}

uint32_t bigEndian32(std::string_view b, size_t at) {
  return (uint32_t{static_cast<unsigned char>(b[at])} << 24) | (uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
         (uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) | uint32_t{static_cast<unsigned char>(b[at + 3])};
}

// The zone's bytes in a memory file whose /proc/self/fd name the C library
// can open; -1 with err set when that fails.
int copyToMemory(std::string_view bytes, std::string& err) {
  const int fd = ::memfd_create("localtime", MFD_CLOEXEC);
  if (fd < 0) {
    err = "memfd_create: " + errnoText(errno);
    return -1;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = "write the zone's copy: " + errnoText(errno);
      ::close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  const std::string name = "/proc/self/fd/" + std::to_string(fd);
  const int probe = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (probe < 0) {
    err = "open " + name + ": " + errnoText(errno);
    ::close(fd);
    return -1;
  }
  ::close(probe);
  return fd;
}

// Puts TZ in effect. A new value each time (the copy's descriptor number
// changes), since the C library reads nothing again for a TZ it has seen.
void applyTZ(const std::string& tz) {
  ::setenv("TZ", tz.c_str(), 1);
  ::tzset();
  localZoneChanged();
}

void load(zoneState& s) {
  int errnum = 0;
  auto [bytes, err] = readFile(s.File, errnum);
  std::string problem;
  if (err && errnum != ENOENT) problem = err.text();
  if (!err) {
    problem = zoneFileProblem(bytes);
    if (!problem.empty()) problem = s.File + ": " + problem;
  }
  int copy = -1;
  if (!err && problem.empty()) {
    std::string copyErr;
    copy = copyToMemory(bytes, copyErr);
    if (copy < 0) problem = s.File + ": " + copyErr;
  }
  const std::string inEffect = copy >= 0 ? std::move(bytes) : std::string();
  if (inEffect != s.Bytes) ++s.Generation;
  s.Bytes = inEffect;
  if (copy >= 0) {
    applyTZ("/proc/self/fd/" + std::to_string(copy));
  } else if (s.Copy >= 0 || !std::getenv("TZ")) {
    applyTZ("UTC0");
  }
  // Closed only once the C library has read the new zone.
  if (s.Copy >= 0) ::close(s.Copy);
  s.Copy = copy;
  s.Error = problem;
  s.HasError = !problem.empty();
}

}  // namespace

std::string zoneFileProblem(std::string_view b) {
  // The header: "TZif", a version, 15 reserved bytes, six counts.
  constexpr size_t kHeader = 44;
  if (b.size() < kHeader || b.substr(0, 4) != "TZif") return "not a zone file (no TZif header)";
  const uint64_t isut = bigEndian32(b, 20), isstd = bigEndian32(b, 24), leap = bigEndian32(b, 28),
                 times = bigEndian32(b, 32), types = bigEndian32(b, 36), chars = bigEndian32(b, 40);
  if (types == 0) return "not a zone file (no local time types)";
  const uint64_t body = times * 5 + types * 6 + chars + leap * 8 + isstd + isut;
  if (b.size() - kHeader < body) return "a zone file cut short";
  return "";
}

void initLocalZone(const std::string& file) {
  zoneState& s = state();
  std::lock_guard lock(s.Mu);
  s.File = file;
  if (const char* tz = std::getenv("TZ")) {
    s.StartTZ = tz;
    return;
  }
  s.Managed = true;
  load(s);
}

std::optional<std::string> startTZ() {
  zoneState& s = state();
  std::lock_guard lock(s.Mu);
  if (!s.Managed && !s.StartTZ) {
    if (const char* tz = std::getenv("TZ")) return std::string(tz);  // never initialised (tests)
  }
  return s.StartTZ;
}

bool zoneSetsTZ() {
  zoneState& s = state();
  std::lock_guard lock(s.Mu);
  return s.Managed;
}

std::string localZoneError() {
  zoneState& s = state();
  if (!s.HasError) return "";
  std::lock_guard lock(s.Mu);
  return s.Error;
}

uint64_t localZoneGeneration() {
  zoneState& s = state();
  std::lock_guard lock(s.Mu);
  return s.Generation;
}

void reloadLocalZone() {
  zoneState& s = state();
  std::lock_guard lock(s.Mu);
  if (s.Managed) load(s);
}

void followLocalZone() {
  std::string file;
  {
    zoneState& s = state();
    std::lock_guard lock(s.Mu);
    if (!s.Managed) return;
    file = s.File;
  }
  std::thread([file] {
    changeWatch watch;
    const size_t slash = file.rfind('/');
    const int slot = watch.add(slash == std::string::npos
                                   ? changeWatch::target{".", file, false, true}
                                   : changeWatch::target{slash == 0 ? "/" : file.substr(0, slash),
                                                         file.substr(slash + 1), false, true});
    // What was read at the start may have changed before the watch was set.
    bool armed = watch.arm(slot);
    reloadLocalZone();
    for (;;) {
      // Without a watch (no inotify, no folder yet) the file is read every minute.
      pollfd p{watch.descriptor(), POLLIN, 0};
      const int n = ::poll(&p, watch.descriptor() >= 0 ? 1 : 0, armed ? -1 : 60'000);
      if (n < 0 && errno == EINTR) continue;
      watch.drain();
      if (armed && watch.fresh(slot)) continue;
      armed = watch.arm(slot);
      reloadLocalZone();
    }
  }).detach();
}

}  // namespace noctwake
