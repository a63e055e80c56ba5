#include "base/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace noctwake {

namespace {

error pathError(const char* op, const std::string& path, const std::string& description) {
  return newError(std::string(op) + " " + path + ": " + description);
}

}  // namespace

// Anything but a regular file is refused before its first read: a FIFO or a
// device planted at the path would otherwise hold the reading thread, or
// never end. The open itself cannot block: O_NONBLOCK.
//
// A read that returns less than it was asked for has reached the end: a
// regular file, and a kernel attribute file, give all they hold at once, so
// the usual last read of nothing is spared.
result<std::string> readFile(const std::string& path) {
  // The kernel would end the path at a NUL byte and open another file.
  if (path.find('\0') != std::string::npos) return {{}, pathError("open", path, errnoText(EINVAL))};
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {{}, pathError("open", path, errnoText(errno))};
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return {{}, pathError("read", path, errnoText(e))};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // A directory reads as the read(2) on it would fail.
    return {{}, pathError("read", path, S_ISDIR(st.st_mode) ? errnoText(EISDIR) : "not a regular file")};
  }
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return {{}, pathError("read", path, errnoText(e))};
    }
    data.append(buf, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < sizeof buf) break;
  }
  ::close(fd);
  return {std::move(data), {}};
}

}  // namespace noctwake
