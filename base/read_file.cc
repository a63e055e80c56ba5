#include "base/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace noctwake {

namespace {

// More than any file this service reads holds; bounds what a device that
// never ends (a link to /dev/zero) can make it read.
constexpr size_t kMaxFileSize = 1 << 20;

error pathError(const char* op, const std::string& path, const std::string& description) {
  return newError(std::string(op) + " " + path + ": " + description);
}

}  // namespace

// Nothing found at the path can hold the reading thread: the open does not
// wait (O_NONBLOCK), and the reads are made at an offset, which a FIFO, a
// socket or a terminal refuses at once (ESPIPE) whether or not anything is
// written into it. That takes no system call of its own, where a file-type
// check would take one per read on every status report.
//
// A read that returns less than it was asked for has reached the end: a
// regular file, and a kernel attribute file, give all they hold at once, so
// the usual last read of nothing is spared.
result<std::string> readFile(const std::string& path) {
  int errnum = 0;
  return readFile(path, errnum);
}

result<std::string> readFile(const std::string& path, int& errnum) {
  errnum = 0;
  // The kernel would end the path at a NUL byte and open another file.
  if (path.find('\0') != std::string::npos) {
    errnum = EINVAL;
    return {{}, pathError("open", path, errnoText(EINVAL))};
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    errnum = errno;
    return {{}, pathError("open", path, errnoText(errnum))};
  }
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      errnum = e;
      ::close(fd);
      return {{}, pathError("read", path, e == ESPIPE ? "not a regular file" : errnoText(e))};
    }
    data.append(buf, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < sizeof buf) break;
    if (data.size() > kMaxFileSize) {
      errnum = EFBIG;
      ::close(fd);
      return {{}, pathError("read", path, errnoText(EFBIG))};
    }
  }
  ::close(fd);
  return {std::move(data), {}};
}

}  // namespace noctwake
