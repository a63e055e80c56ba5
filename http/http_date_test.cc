#include "http/http_date.h"

#include <clocale>
#include <ctime>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace noctwake {
namespace {

std::string date(std::time_t t) {
  char out[kHttpDateSize];
  return std::string(out, formatHttpDate(t, out));
}

TEST(httpDateTest, KnownInstants) {
  const struct {
    std::time_t t;
    std::string_view want;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {1797732529, "Sun, 20 Dec 2026 02:08:49 GMT"},
      {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},  // a leap day's last second
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(date(c.t), c.want) << c.t;
}

// Every field against the C library's own form in the C locale, at a step
// that walks through every weekday, month, hour and minute.
TEST(httpDateTest, AgreesWithStrftimeInTheCLocale) {
  ASSERT_NE(std::setlocale(LC_TIME, "C"), nullptr);
  for (std::time_t t = -86400LL * 366; t < 4102444800LL; t += 86400 * 3 + 3661 + 7) {
    std::tm tm{};
    ASSERT_NE(gmtime_r(&t, &tm), nullptr);
    char want[64];
    const std::size_t n = std::strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    ASSERT_EQ(date(t), std::string_view(want, n)) << t;
  }
}

}  // namespace
}  // namespace noctwake
