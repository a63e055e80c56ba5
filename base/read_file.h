// Reading a whole small file, as the status report and the schedule file do.
#ifndef NOCTWAKE_BASE_READ_FILE_H_
#define NOCTWAKE_BASE_READ_FILE_H_

#include <string>

#include "base/error.h"

namespace noctwake {

// The file's bytes, or "open|read <path>: <description>".
result<std::string> readFile(const std::string& path);
// The same, with the failure's errno in errnum (0 when it read).
result<std::string> readFile(const std::string& path, int& errnum);

}  // namespace noctwake

#endif  // NOCTWAKE_BASE_READ_FILE_H_
