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
  int errnum = 0;
  return readFile(path, errnum, links);
}

result<std::string> readFile(const std::string& path, int& errnum, lastLink links) {
  error err;
  const int fd = openToRead(path, errnum, err, links);
  if (fd < 0) return {{}, std::move(err)};
  auto read = readOpen(fd, path, errnum);
  ::close(fd);
  return read;
}

int openToRead(const std::string& path, int& errnum, error& err, lastLink links) {
  errnum = 0;
  // The kernel would end the path at a NUL byte and open another file.
  if (path.find('\0') != std::string::npos) {
    errnum = EINVAL;
    err = pathError("open", path, errnoText(EINVAL));
    return -1;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == lastLink::refuse ? O_NOFOLLOW : 0));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    errnum = errno;
    err = pathError("open", path, errnoText(errnum));
  }
  return fd;
}

result<std::string> readOpen(int fd, const std::string& path, int& errnum) {
  errnum = 0;
  std::string data;
  char buf[4096];
  for (;;) {
    // One byte past the limit tells a file at the limit from a larger one.
    const size_t want = std::min(sizeof buf, kMaxFileSize + 1 - data.size());
    const ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      errnum = errno;
      return {{}, pathError("read", path, errnum == ESPIPE ? "not a regular file" : errnoText(errnum))};
    }
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxFileSize) {
      errnum = EFBIG;
      return {{}, pathError("read", path, errnoText(EFBIG))};
    }
    if (static_cast<size_t>(n) < want) break;
  }
  return {std::move(data), {}};
}

}  // namespace noctwake
