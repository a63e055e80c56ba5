#include "base/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace noctwake {

// A read that returns less than it was asked for has reached the end: a
// regular file, and a kernel attribute file, give all they hold at once, so
// the usual last read of nothing is spared.
result<std::string> readFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {{}, newError("open " + path + ": " + errnoText(errno))};
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return {{}, newError("read " + path + ": " + errnoText(e))};
    }
    data.append(buf, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < sizeof buf) break;
  }
  ::close(fd);
  return {std::move(data), {}};
}

}  // namespace noctwake
