#include "base/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace noctwake {

namespace {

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
// kMaxFileSize is more than any file this service reads holds; it bounds
// what a device that never ends (a link to /dev/zero) can make it read.
result<std::string> readFile(const std::string& path, lastLink links) {
  // The kernel would end the path at a NUL byte and open another file.
  if (path.find('\0') != std::string::npos) return {{}, pathError("open", path, errnoText(EINVAL))};
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == lastLink::refuse ? O_NOFOLLOW : 0));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {{}, pathError("open", path, errnoText(errno))};
  std::string data;
  char buf[4096];
  for (;;) {
    // One byte past the limit tells a file at the limit from a larger one.
    const size_t want = std::min(sizeof buf, kMaxFileSize + 1 - data.size());
    const ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return {{}, pathError("read", path, e == ESPIPE ? "not a regular file" : errnoText(e))};
    }
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxFileSize) {
      ::close(fd);
      return {{}, pathError("read", path, errnoText(EFBIG))};
    }
    if (static_cast<size_t>(n) < want) break;
  }
  ::close(fd);
  return {std::move(data), {}};
}

}  // namespace noctwake
