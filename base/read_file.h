// Reading a whole small file, as the status report and the schedule file do.
#ifndef NOCTWAKE_BASE_READ_FILE_H_
#define NOCTWAKE_BASE_READ_FILE_H_

#include <cstddef>
#include <string>

#include "base/error.h"

namespace noctwake {

// Of any file, at most this many bytes are read; a larger one is an error.
inline constexpr size_t kMaxFileSize = 1 << 20;

enum class lastLink { follow, refuse };

// The file's bytes, or "open|read <path>: <description>". With
// lastLink::refuse a symbolic link as the path's last component is not
// opened ("open <path>: too many levels of symbolic links"); links among the
// folders above it are followed either way.
result<std::string> readFile(const std::string& path, lastLink links = lastLink::follow);
// The same, with the failure's errno in errnum (0 when it read).
result<std::string> readFile(const std::string& path, int& errnum, lastLink links = lastLink::follow);

// The two halves of readFile, for a reader that keeps the descriptor:
// openToRead gives a descriptor (-1 with errnum and err set), readOpen the
// bytes from offset 0, read again at every call (a kernel attribute file
// produces its value anew), path naming the file in its errors.
int openToRead(const std::string& path, int& errnum, error& err, lastLink links = lastLink::follow);
result<std::string> readOpen(int fd, const std::string& path, int& errnum);

}  // namespace noctwake

#endif  // NOCTWAKE_BASE_READ_FILE_H_
