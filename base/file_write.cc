#include "base/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/read_file.h"

namespace noctwake {

error pathError(std::string_view op, const std::string& path, int errnum) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += errnoText(errnum);
  return newError(std::move(text));
}

// Creates path and every missing parent, each with the given mode. The error
// names the directory that could not be made, which may be a parent.
error mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, ENOTDIR);
  }
  // The parent is what precedes the last element, trailing slashes aside.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    if (error err = mkdirAll(path.substr(0, j - 1), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int e = errno;
    // Made meanwhile by someone else, or a path ending in "/." or "/..".
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, e);
  }
  return {};
}

error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path, errno);
    }
    if (n == 0) return newError("write " + path + ": short write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes the temporary file and makes its bytes durable before the rename,
// so a power cut can leave the old file or the new one but never an empty one.
// The file is always made anew: whatever a failed save or someone else left
// at the path (a link, a FIFO) is removed first and never opened, so the
// save can neither write through a link nor block. The removal's own error
// is not reported; the create that follows fails for the same cause.
error writeTempFile(const std::string& path, std::string_view data) {
  (void)::unlink(path.c_str());
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int e = errno;
    // A directory cannot be unlinked; name it as opening it for writing would.
    struct stat st;
    if (e == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) e = EISDIR;
    return pathError("open", path, e);
  }

  error err = writeAll(fd, data, path);
  if (!err && ::fsync(fd) != 0) err = pathError("sync", path, errno);
  // After close, EINTR still means the descriptor is gone (Linux) and the
  // bytes are already synced, so it is no failure.
  if (::close(fd) != 0 && errno != EINTR && !err) err = pathError("close", path, errno);
  return err;
}

// Makes the rename itself durable. Best effort: the save has already succeeded.
void syncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace noctwake
