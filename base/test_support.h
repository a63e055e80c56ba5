// Helpers shared by the in-process tests.
#ifndef NOCTWAKE_BASE_TEST_SUPPORT_H_
#define NOCTWAKE_BASE_TEST_SUPPORT_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace noctwake {

// Sets TZ for one test and puts the process's zone back afterwards.
class scopedZone {
 public:
  explicit scopedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~scopedZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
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

}  // namespace noctwake

#endif  // NOCTWAKE_BASE_TEST_SUPPORT_H_
