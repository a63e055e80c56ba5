// Helpers shared by the in-process tests.
#ifndef NOCTWAKE_BASE_TEST_SUPPORT_H_
#define NOCTWAKE_BASE_TEST_SUPPORT_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"

namespace noctwake {

// Sets TZ for one test and puts the process's zone back afterwards.
class scopedZone {
 public:
  explicit scopedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
    localZoneChanged();
  }
  ~scopedZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    localZoneChanged();
  }
  scopedZone(const scopedZone&) = delete;
  scopedZone& operator=(const scopedZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

// Runs fn with standard error sent to a temporary file; returns what was written.
template <class F>
std::string captureStderr(F fn) {
  char path[] = "/tmp/noctwake-stderr-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  unlink(path);
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  fn();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  lseek(fd, 0, SEEK_SET);
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// A TCP port nobody holds right now, on every address.
inline std::uint16_t freePort() {
  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(probe);
  return ntohs(a.sin6_port);
}

// A folder of its own under the system's temporary folder, for one test;
// removed with everything in it (folders a test made unwritable included)
// when the object goes.
class tempDir {
 public:
  explicit tempDir(std::string_view prefix = "noctwake-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = tmpl;
  }
  ~tempDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
    }
    fs::remove_all(path_, ec);
  }
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes text to path (its folders made as needed) with the given mode.
inline void writeText(const std::string& path, std::string_view text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// The bytes of the file at path; empty when it cannot be read.
inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An executable shell script at path: "#!/bin/sh", then body.
inline void writeScript(const std::string& path, std::string_view body) {
  writeText(path, "#!/bin/sh\n" + std::string(body) + "\n", 0755);
}

// How a fake host program logs its arguments.
enum class argForm {
  spaced,     // "name arg1 arg2"
  bracketed,  // "name [arg1] [arg2]": where each argument begins and ends shows
};

// A fake host program at path: each run appends one line to log, the
// program's file name and its arguments (in form), then runs body (the
// shell text that decides its output and exit status).
inline void writeFakeTool(const std::string& path, const std::string& log, std::string_view body = "",
                          argForm form = argForm::spaced) {
  const char* each = form == argForm::spaced ? " %s" : " [%s]";
  writeScript(path, std::string("{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do printf '") + each +
                        "' \"$a\"; done; echo; } >> '" + log + "'\n" + std::string(body));
}

// A client connection over IPv4 loopback; every read gives up after 20
// seconds, so a reply that never comes fails the test instead of hanging it.
class testClient {
 public:
  // Port 0: only the socket, for connect() later.
  explicit testClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (port != 0) connect(port);
  }
  bool connect(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    return connected_;
  }
  ~testClient() { close(); }
  testClient(const testClient&) = delete;
  testClient& operator=(const testClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void endSending() { ::shutdown(fd_, SHUT_WR); }

  // The header block of the next reply, "\r\n\r\n" included; empty at EOF.
  std::string readHead() {
    for (;;) {
      std::size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = buf_.substr(0, end + 4);
        buf_.erase(0, end + 4);
        return head;
      }
      if (!fill()) return "";
    }
  }

  // A whole reply as sent: head and the Content-Length body.
  std::string readReply() {
    std::string head = readHead();
    return head + readBody(head);
  }

  // The next reply's status and body (by Content-Length); status 0 at EOF.
  std::pair<int, std::string> reply() {
    std::string head = readHead();
    if (head.empty()) return {0, ""};
    std::string body = readBody(head);
    return {std::stoi(head.substr(9, 3)), body};
  }

  // Everything until the server closes the connection.
  std::string readAll() {
    while (fill()) {
    }
    return std::exchange(buf_, {});
  }

  // True when the server has closed the connection.
  bool atEOF() { return buf_.empty() && !fill(); }

 private:
  std::string readBody(const std::string& head) {
    std::size_t at = head.find("\r\nContent-Length: ");
    if (at == std::string::npos) return "";
    std::size_t len = std::stoul(head.substr(at + 18));
    while (buf_.size() < len && fill()) {
    }
    std::string body = buf_.substr(0, len);
    buf_.erase(0, body.size());
    return body;
  }
  bool fill() {
    char tmp[65536];
    ssize_t n;
    // Children ending with SIGCHLD can cut a wait short (a receive time
    // limit makes the kernel give EINTR instead of restarting).
    do {
      n = ::recv(fd_, tmp, sizeof tmp, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

}  // namespace noctwake

#endif  // NOCTWAKE_BASE_TEST_SUPPORT_H_
