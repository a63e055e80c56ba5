#include "base/log.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "json/utf8.h"

namespace noctwake {

std::string formatLogLine(const instant& t, std::string_view message) {
  time_t secs = static_cast<time_t>(unixSeconds(t));
  tm parts{};
  // Instants span 1677 to 2262, so the conversion cannot overflow.
  if (t.Local) {
    static const bool zoneRead = (tzset(), true);
    (void)zoneRead;
    localtime_r(&secs, &parts);
  } else {
    gmtime_r(&secs, &parts);
  }
  char stamp[80];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
                        parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                        parts.tm_min, parts.tm_sec);
  std::string line(stamp, static_cast<size_t>(n));
  // A tool's output may hold any bytes: each that starts no well-formed
  // UTF-8 sequence is written as U+FFFD, so every line is text.
  for (size_t i = 0; i < message.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(message.data()) + i;
    const size_t len = *p < 0x80 ? 1 : utf8SequenceLength(p, message.size() - i);
    if (len == 0) {
      line += "\xEF\xBF\xBD";
      ++i;
    } else {
      line.append(message.data() + i, len);
      i += len;
    }
  }
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

void logLine(std::string_view message) {
  const std::string line = formatLogLine(nowLocal(), message);
  // One write, so lines from concurrent writers never interleave.
  while (write(STDERR_FILENO, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

}  // namespace noctwake
