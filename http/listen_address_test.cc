/*
 * Checks parsing by two tables: accepted spellings with the value they parse to and the form
 * text() prints, and refused ones with their exact error. No socket is opened and the environment
 * is not read.
 */
#include "http/listen_address.h"

#include <gtest/gtest.h>

namespace noctwake {
namespace {

// The form shown can differ from the input, because text() writes the port out every time and puts
// IPv6 in brackets: "::1" comes back as "[::1]:3000".
TEST(parseListenAddress, TakesAnAddressOrAnAddressAndPort) {
  struct {
    const char* text;
    listenAddress want;
    const char* shown;
  } cases[] = {
      {"", {"", 3000}, ":3000"},
      {"127.0.0.1", {"127.0.0.1", 3000}, "127.0.0.1:3000"},
      {"0.0.0.0:3000", {"0.0.0.0", 3000}, "0.0.0.0:3000"},
      {"192.168.1.20:80", {"192.168.1.20", 80}, "192.168.1.20:80"},
      {"::1", {"::1", 3000}, "[::1]:3000"},
      {"[::1]", {"::1", 3000}, "[::1]:3000"},
      {"[::1]:8080", {"::1", 8080}, "[::1]:8080"},
      {":8080", {"", 8080}, ":8080"},
      {"[::]:65535", {"::", 65535}, "[::]:65535"},
  };
  for (const auto& c : cases) {
    auto [got, err] = parseListenAddress(c.text);
    EXPECT_FALSE(err) << c.text << ": " << err.text();
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(got.text(), c.shown) << c.text;
  }
}

// The rows reach different refusals: 65536 has an allowed length and fails on range, "+80" fails
// on its sign, and "::1:8080:x" has several colons, so the whole of it is tried as a bare IPv6
// address.
TEST(parseListenAddress, RefusesWhatIsNoAddressWithOneLine) {
  struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"localhost", "not an IP address (host names are not looked up)"},
      {"nas.lan:3000", "not an IP address (host names are not looked up)"},
      {"256.1.1.1", "not an IP address (host names are not looked up)"},
      {"127.0.0.1:", "no port after the colon"},
      {"127.0.0.1:0", "the port must be a number from 1 to 65535"},
      {"127.0.0.1:65536", "the port must be a number from 1 to 65535"},
      {"127.0.0.1:30x", "the port must be a number from 1 to 65535"},
      {"127.0.0.1:+80", "the port must be a number from 1 to 65535"},
      {"::1:8080:x", "not an IP address (an IPv6 address with a port goes in brackets: [::1]:8080)"},
      {"[::1", "no closing ] after the IPv6 address"},
      {"[::1]8080", "expected :PORT after ]"},
      {"[::1]:", "no port after the colon"},
      {"[127.0.0.1]:80", "not an IPv6 address between [ and ]"},
      {" 127.0.0.1", "not an IP address (host names are not looked up)"},
  };
  for (const auto& c : cases) {
    auto [got, err] = parseListenAddress(c.text);
    // Stops at an input wrongly accepted, as there would be no message to compare.
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.text(), "NOCTWAKE_LISTEN \"" + std::string(c.text) + "\": " + c.why);
  }
}

}  // namespace
}  // namespace noctwake
