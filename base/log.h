// The standard log on standard error: "YYYY/MM/DD HH:MM:SS message\n", local time.
#ifndef NOCTWAKE_BASE_LOG_H_
#define NOCTWAKE_BASE_LOG_H_

#include <string>
#include <string_view>

#include "base/clock.h"

namespace noctwake {

// The log line for a message at instant t, line feed added when missing;
// each byte of the message outside well-formed UTF-8 written as U+FFFD.
std::string formatLogLine(const instant& t, std::string_view message);

// Writes the line for now to standard error in one write.
void logLine(std::string_view message);

}  // namespace noctwake

#endif  // NOCTWAKE_BASE_LOG_H_
