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

#include <chrono>
#include <cstdint>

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

// How long the output is still read once the time limit has killed the
// child's process group: a process that left the group may hold the pipe.
constexpr std::chrono::milliseconds kDrainAfterKill{1000};

// Milliseconds from now to deadline for poll(2), rounded up, at least 0.
int pollTimeout(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > INT32_MAX ? INT32_MAX : static_cast<int>(left.count());
}

// Spawns path with stdin from /dev/null and stdout and stderr into one pipe,
// reads the pipe to its end and reaps the child. Returns 0 or an errno value
// for a start failure; status receives the wait status, waitErr the errno of
// a failed wait. The child leads a process group of its own; when limit
// passes before the output ends, the whole group is killed.
int spawnAndCollect(const std::string& path, char* const argv[], std::string& output,
                    int& status, int& waitErr, std::chrono::milliseconds limit) {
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
  pid_t pid = -1;
  if (err == 0) err = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return err;

  // Only the child may hold the write end, or the read below never ends.
  close(writeEnd.fd);
  writeEnd.fd = -1;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  char buf[16384];
  while (true) {
    pollfd p{readEnd.fd, POLLIN, 0};
    const int ready = poll(&p, 1, pollTimeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      if (killed) break;  // what still holds the pipe left the group
      // Unreaped, the child keeps its pid and so its group's id: the group
      // cannot be another's.
      kill(-pid, SIGKILL);
      killed = true;
      deadline = std::chrono::steady_clock::now() + kDrainAfterKill;
      continue;
    }
    ssize_t n = read(readEnd.fd, buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  waitErr = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      waitErr = errno;
      break;
    }
  }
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
                      const std::optional<std::string>& searchPath, std::chrono::milliseconds limit) {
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
  int waitErr = 0;
  if (int err = spawnAndCollect(path, argv.data(), run.Output, status, waitErr, limit)) {
    run.Err = newError("fork/exec " + path + ": " + errnoText(err));
    return run;
  }
  if (waitErr != 0) {
    // SIGCHLD ignored in the service reaps the child before we can.
    run.Err = newError("wait: " + errnoText(waitErr));
    return run;
  }
  std::string failure = waitStatusText(status);
  if (!failure.empty()) run.Err = newError(std::move(failure));
  return run;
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
