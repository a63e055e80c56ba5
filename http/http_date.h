// The Date header's form (IMF-fixdate): "Sun, 20 Dec 2026 02:08:49 GMT".
#ifndef NOCTWAKE_HTTP_HTTP_DATE_H_
#define NOCTWAKE_HTTP_HTTP_DATE_H_

#include <cstddef>
#include <ctime>

namespace noctwake {

constexpr std::size_t kHttpDateSize = 29;

// Writes the instant's IMF-fixdate, English whatever the locale, and returns
// its length (kHttpDateSize). Years outside 0000 to 9999 are written modulo
// 10000; no clock a Date header comes from reaches them.
std::size_t formatHttpDate(std::time_t t, char (&out)[kHttpDateSize]);

}  // namespace noctwake

#endif  // NOCTWAKE_HTTP_HTTP_DATE_H_
