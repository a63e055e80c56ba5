#include "proc/subprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "zone/local_zone.h"

extern char** environ;

namespace noctwake {

namespace {

// Closes a descriptor when it goes out of scope.
struct fdCloser {
  int fd = -1;
  ~fdCloser() {
    if (fd >= 0) close(fd);
  }
};

// The child's 0, 1 and 2 are made with dup2; keeping the sources at 3 and
// above means no dup2 ever targets its own source.
int moveAboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The path to start for name: names with a slash as they are, others from
// the first search path entry that holds an executable file of that name.
bool findProgram(std::string_view name, const std::optional<std::string>& searchPath,
                 std::string& found) {
  if (name.find('/') != std::string_view::npos) {
    found = std::string(name);
    return true;
  }
  if (name.empty()) return false;
  std::string path;
  if (searchPath) {
    path = *searchPath;
  } else if (const char* env = getenv("PATH")) {
    path = env;
  }
  // An empty path names no directory at all, not the working directory.
  if (path.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry is the working directory.
    std::string candidate;
    if (dir.empty()) {
      candidate = "./";
    } else {
      candidate = dir;
      if (candidate.back() != '/') candidate += '/';
    }
    candidate += name;
    if (isExecutableFile(candidate)) {
      found = std::move(candidate);
      return true;
    }
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

const char* signalDescription(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
#ifdef SIGSTKFLT
    case SIGSTKFLT: return "stack fault";
#endif
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "I/O possible";
#ifdef SIGPWR
    case SIGPWR: return "power failure";
#endif
    case SIGSYS: return "bad system call";
    default: return nullptr;
  }
}

// Milliseconds from now to deadline for poll(2), rounded up, at least 0.
int pollTimeout(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > INT32_MAX ? INT32_MAX : static_cast<int>(left.count());
}

// Children that a run waits for itself. Orphans adopted by the service (a
// child subreaper) are reaped by reapOrphans, which must never take one of
// these: their wait status is the run's result. The lock also spans the
// spawn, so a child cannot exit and be reaped before it is listed.
std::mutex waitedMu;
std::vector<pid_t> waited;
// Set once this process adopts orphans: then a run reaps those that exited
// behind its own child.
std::atomic<bool> adopting{false};

bool isWaited(pid_t pid) { return std::find(waited.begin(), waited.end(), pid) != waited.end(); }

void unlistWaited(pid_t pid) {
  auto it = std::find(waited.begin(), waited.end(), pid);
  if (it != waited.end()) waited.erase(it);
}

struct procEntry {
  pid_t Pid;
  pid_t Parent;
  bool Zombie;
};

// Every process this one can see, with its parent: one pass over /proc, so
// no cgroup or kernel option is needed.
std::vector<procEntry> readProcTable() {
  std::vector<procEntry> out;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/") + e->d_name + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (comm) state ppid ...": comm may hold any byte, so from the last ')'.
    const char* close = std::strrchr(buf, ')');
    if (close == nullptr || close[1] != ' ' || close[2] == '\0') continue;
    const char state = close[2];
    const long parent = std::strtol(close + 3, nullptr, 10);
    out.push_back({static_cast<pid_t>(std::atol(e->d_name)), static_cast<pid_t>(parent),
                   state == 'Z' || state == 'X'});
  }
  closedir(dir);
  return out;
}

// The live processes under roots (roots included), found through parent links.
std::vector<pid_t> liveTree(const std::vector<procEntry>& table, std::vector<pid_t> roots) {
  std::vector<pid_t> live;
  for (size_t i = 0; i < roots.size(); ++i) {
    for (const procEntry& p : table) {
      if (p.Parent == roots[i] && std::find(roots.begin(), roots.end(), p.Pid) == roots.end()) {
        roots.push_back(p.Pid);
      }
    }
  }
  for (const procEntry& p : table) {
    if (!p.Zombie && std::find(roots.begin(), roots.end(), p.Pid) != roots.end()) live.push_back(p.Pid);
  }
  return live;
}

// Ends every process started for the run of pid: its process group, then,
// pass after pass, whatever still lives below it, and the orphans the
// service adopted (as a subreaper) with what lives below them, since a
// process that left the group or the session and lost its parent lands
// there. Runs are one at a time in the service, so an adopted orphan
// belongs to this run or to an earlier one that should have ended too. A
// pass kills what it saw; what those forked meanwhile is seen by the next.
void killRun(pid_t pid) {
  const pid_t self = getpid();
  for (int pass = 0; pass < 100; ++pass) {
    // Read while the tree is whole: a process killed first would hand its
    // children to init, out of reach, wherever no subreaper holds them.
    const std::vector<procEntry> table = readProcTable();
    std::vector<pid_t> roots{pid};
    {
      std::lock_guard lock(waitedMu);
      for (const procEntry& p : table) {
        if (p.Parent == self && !isWaited(p.Pid)) roots.push_back(p.Pid);
      }
    }
    bool any = false;
    for (pid_t v : liveTree(table, roots)) {
      if (v == pid && pass > 0) continue;  // killed, just not yet a zombie
      if (kill(v, SIGKILL) == 0) any = true;
    }
    // Unreaped, the child keeps its pid and so its group's id: the group
    // cannot be another's.
    if (pass == 0) kill(-pid, SIGKILL);
    if (!any && pass > 0) return;
  }
}

// At most kOutputKeep bytes of a run's output: its first half as it came,
// then the end, with a marker where bytes were dropped between them.
class outputKeeper {
 public:
  explicit outputKeeper(std::string& out) : head_(out) {}

  void add(const char* p, size_t n) {
    total_ += n;
    const size_t toHead = std::min(n, kHeadKeep - std::min(kHeadKeep, head_.size()));
    head_.append(p, toHead);
    p += toHead;
    n -= toHead;
    if (n == 0) return;
    if (n >= kOutputKeep) {
      tail_.assign(p + n - kOutputKeep, kOutputKeep);
      return;
    }
    tail_.append(p, n);
    // Trimmed in batches: each byte is moved at most once more.
    if (tail_.size() > 2 * kOutputKeep) tail_.erase(0, tail_.size() - kOutputKeep);
  }

  // Joins head, marker and tail into the output.
  void finish() {
    if (total_ == head_.size() + tail_.size() && head_.size() + tail_.size() <= kOutputKeep) {
      head_ += tail_;
      return;
    }
    // The marker's own length depends on the count it names; growing, it
    // leaves less of the tail, so the count only grows: this settles.
    std::string marker;
    size_t keepTail = 0;
    for (size_t len = 0;; len = marker.size()) {
      keepTail = kOutputKeep - head_.size() - len;
      marker = outputDropMarker(total_ - head_.size() - keepTail);
      if (marker.size() == len) break;
    }
    head_ += marker;
    head_.append(tail_, tail_.size() - keepTail, std::string::npos);
  }

 private:
  static constexpr size_t kHeadKeep = kOutputKeep / 2;
  std::string& head_;
  std::string tail_;
  size_t total_ = 0;
};

// How long a run may still take once its time limit has killed it: for the
// pipe's last bytes and the child's exit. A process that cannot die (stuck
// in the kernel) is left to the orphan reaper.
constexpr std::chrono::milliseconds kAfterKill{1000};
// Without a pidfd (kernels before 5.3) the child's exit is looked for this often.
constexpr std::chrono::milliseconds kExitPoll{20};

// Spawns path with stdin from /dev/null and stdout and stderr into one pipe,
// reads the pipe and reaps the child. Returns 0 or an errno value for a start
// failure; status receives the wait status. The child leads a process group
// of its own. The run ends when the child has exited and the pipe is at its
// end, or at the limit, however the child spends it (writing, holding the
// pipe, hanging with it closed): then killRun ends what it started.
int spawnAndCollect(const std::string& path, char* const argv[], std::string& output, int& status,
                    std::chrono::milliseconds limit, std::string_view childTZ) {
  fdCloser devNull{moveAboveStdio(open("/dev/null", O_RDONLY | O_CLOEXEC))};
  if (devNull.fd < 0) return errno;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  fdCloser readEnd{fds[0]};
  fdCloser writeEnd{fds[1]};
  readEnd.fd = moveAboveStdio(readEnd.fd);
  if (readEnd.fd < 0) return errno;
  writeEnd.fd = moveAboveStdio(writeEnd.fd);
  if (writeEnd.fd < 0) return errno;

  posix_spawn_file_actions_t actions;
  int err = posix_spawn_file_actions_init(&actions);
  if (err != 0) return err;
  posix_spawnattr_t attr;
  err = posix_spawnattr_init(&attr);
  if (err != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return err;
  }
  // Any thread may start a run: the child must not keep the blocked signals
  // of that thread, nor signals the service chose to ignore.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (err == 0) err = posix_spawnattr_setsigmask(&attr, &none);
  if (err == 0) err = posix_spawnattr_setsigdefault(&attr, &all);
  if (err == 0) err = posix_spawnattr_setpgroup(&attr, 0);
  if (err == 0) {
    err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, devNull.fd, 0);
  if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 1);
  if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors opened elsewhere without close-on-exec stay in the service.
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  // A TZ the service set for itself names its own copy of the zone, which
  // the program cannot open: it gets the environment the service was given,
  // or the zone the caller asked for.
  std::vector<char*> ownEnv;
  char* const* envp = environ;
  std::string tz = "TZ=" + std::string(childTZ);
  if (zoneSetsTZ() || !childTZ.empty()) {
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "TZ=", 3) != 0) ownEnv.push_back(*e);
    }
    if (!childTZ.empty()) ownEnv.push_back(tz.data());
    ownEnv.push_back(nullptr);
    envp = ownEnv.data();
  }
  pid_t pid = -1;
  if (err == 0) {
    std::lock_guard lock(waitedMu);
    waited.reserve(waited.size() + 1);
    err = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp);
    if (err == 0) waited.push_back(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return err;

  // Only the child may hold the write end, or the read below never ends.
  close(writeEnd.fd);
  writeEnd.fd = -1;
  const auto start = std::chrono::steady_clock::now();
  auto deadline = start + limit;
  // Readable once the child has exited. Without one, the exit is polled for.
  fdCloser exitFd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
  outputKeeper kept(output);
  bool exited = false;
  bool eof = false;
  bool killed = false;
  char buf[65536];  // on the stack: a thread_local would cost every thread its pages
  while (!exited || !eof) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      if (killed) break;  // what is left cannot be ended or holds the pipe from afar
      killRun(pid);
      killed = true;
      deadline = std::chrono::steady_clock::now() + kAfterKill;
    }
    pollfd p[2];
    nfds_t n = 0;
    if (!eof) p[n++] = pollfd{readEnd.fd, POLLIN, 0};
    if (!exited && exitFd.fd >= 0) p[n++] = pollfd{exitFd.fd, POLLIN, 0};
    int timeout = pollTimeout(deadline);
    if (!exited && exitFd.fd < 0) timeout = std::min(timeout, static_cast<int>(kExitPoll.count()));
    const int ready = poll(p, n, timeout);
    if (ready < 0 && errno != EINTR) break;
    if (!eof && ready > 0 && p[0].revents != 0) {
      const ssize_t got = read(readEnd.fd, buf, sizeof buf);
      if (got > 0) {
        kept.add(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        eof = true;
      }
    }
    if (!exited) {
      std::lock_guard lock(waitedMu);
      int r;
      do {
        r = waitpid(pid, &status, WNOHANG);
      } while (r < 0 && errno == EINTR);
      if (r == pid || (r < 0 && errno == ECHILD)) {
        exited = true;
        unlistWaited(pid);
      }
    }
  }
  kept.finish();
  if (!exited) {
    // Killed but not gone (stuck in the kernel): the reaper takes it later.
    std::lock_guard lock(waitedMu);
    unlistWaited(pid);
    status = SIGKILL;
  }
  if (adopting.load(std::memory_order_relaxed)) reapOrphans();
  return 0;
}

// The White_Space property for one code point.
bool isSpaceRune(uint32_t r) {
  if (r <= 0xFF) {
    return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0;
  }
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
         r == 0x202F || r == 0x205F || r == 0x3000;
}

// Decodes one UTF-8 sequence at the start of s. Returns its length, or 0 when
// the bytes there are not valid UTF-8 (overlong forms and surrogates included).
size_t decodeRune(std::string_view s, uint32_t& r) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  size_t len;
  uint32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, min = 0x80, r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, min = 0x800, r = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, min = 0x10000, r = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; i++) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(i) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::optional<std::string> lookPath(std::string_view name, const std::optional<std::string>& searchPath) {
  std::string found;
  if (!findProgram(name, searchPath, found)) return std::nullopt;
  return found;
}

std::string waitStatusText(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return "";
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    std::string text = "signal: ";
    if (const char* desc = signalDescription(sig)) {
      text += desc;
    } else {
      text += "signal " + std::to_string(sig);
    }
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "exit status " + std::to_string(status);
}

runOutcome runProgram(std::string_view name, const std::vector<std::string>& args,
                      const std::optional<std::string>& searchPath, std::chrono::milliseconds limit,
                      std::string_view childTZ) {
  runOutcome run;
  std::string path;
  if (!findProgram(name, searchPath, path)) {
    run.Err = newError("exec: \"" + std::string(name) + "\": executable file not found in $PATH");
    return run;
  }
  // exec would end an argument at its first NUL byte and pass on another.
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) {
      run.Err = newError("fork/exec " + path + ": " + errnoText(EINVAL));
      return run;
    }
  }
  std::string arg0(name);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(arg0.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int status = 0;
  if (int err = spawnAndCollect(path, argv.data(), run.Output, status, limit, childTZ)) {
    run.Err = newError("fork/exec " + path + ": " + errnoText(err));
    return run;
  }
  std::string failure = waitStatusText(status);
  if (!failure.empty()) run.Err = newError(std::move(failure));
  return run;
}

std::string outputDropMarker(std::size_t dropped) {
  return "\n[... " + std::to_string(dropped) + " bytes dropped ...]\n";
}

void reapOrphans() {
  std::lock_guard lock(waitedMu);
  for (;;) {
    // WNOWAIT: the first exited child, looked at and left in place. When it
    // is a run's own, that run reaps it and then looks again for what is behind.
    siginfo_t info{};
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return;  // ECHILD: no child at all
    }
    if (info.si_pid == 0 || isWaited(info.si_pid)) return;
    int status;
    while (waitpid(info.si_pid, &status, WNOHANG) < 0 && errno == EINTR) {
    }
  }
}

void becomeSubreaper() {
  // What a run starts and leaves behind is re-parented to this process, not
  // to init, so killRun can still find it.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) adopting.store(true, std::memory_order_relaxed);
}

error runError(const runOutcome& run) {
  std::string text = run.Err.text();
  text += ": ";
  text += trimSpace(run.Output);
  return wrapError(std::move(text), run.Err);
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    uint32_t r = 0;
    size_t n = decodeRune(s, r);
    if (n == 0 || !isSpaceRune(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // The last sequence starts at most 3 bytes before the final byte.
    size_t start = s.size() - 1;
    size_t lim = s.size() >= 4 ? s.size() - 4 : 0;
    while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
    uint32_t r = 0;
    size_t n = decodeRune(s.substr(start), r);
    if (n == 0 || start + n != s.size() || !isSpaceRune(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace noctwake
