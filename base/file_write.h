// Writing files so that a power cut leaves the old bytes or the new ones:
// a temporary file made anew, synced, then renamed by the caller.
#ifndef NOCTWAKE_BASE_FILE_WRITE_H_
#define NOCTWAKE_BASE_FILE_WRITE_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace noctwake {

// "<op> <path>: <description of errnum>".
error pathError(std::string_view op, const std::string& path, int errnum);
// Creates path and every missing parent, each with the given mode.
error mkdirAll(const std::string& path, mode_t mode);
// Writes all of data to fd, retrying short writes.
error writeAll(int fd, std::string_view data, const std::string& path);
// Replaces whatever is at path (never through a link) with a new file (0600)
// holding data, synced.
error writeTempFile(const std::string& path, std::string_view data);
// Makes a rename in dir durable; best effort.
void syncDir(const std::string& dir);

}  // namespace noctwake

#endif  // NOCTWAKE_BASE_FILE_WRITE_H_
