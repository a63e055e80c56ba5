/*
 * Checks the allowed-list parser and the Host check together: one setting string is parsed, and
 * the resulting list is then used for every row of a table of Host values. The rows cover
 * literals, built-in home names, allowed names and near misses of each.
 */
#include "service/host_name.h"

#include <gtest/gtest.h>

#include "proc/host_env.h"

namespace noctwake {
namespace {

TEST(HostName, HomeNamesAndTheAllowedOnes) {
  // The setting has stray spaces, an empty item and mixed case on purpose. Parsing drops the first
  // two but keeps case, port and trailing dot, which homeHostName sets aside when it compares.
  const std::vector<std::string> allowed =
      parseAllowedHosts(" nas.example.com ,, Other.Example:8080, PROXY.example.org:8443,box.example.net.");
  // ASSERT stops the test here, since the rows below mean little with a different list.
  ASSERT_EQ(allowed, (std::vector<std::string>{"nas.example.com", "Other.Example:8080", "PROXY.example.org:8443",
                                               "box.example.net."}));
  struct nameCase {
    const char* host;
    bool ok;
  };
  const nameCase cases[] = {
      {"127.0.0.1", true},        {"192.168.1.20:3000", true}, {"[::1]", true},
      {"[fe80::1]:3000", true},   {"localhost", true},         {"LOCALHOST:3000", true},
      {"nas", true},              {"nas:3000", true},          {"nas.local", true},
      {"NAS.LAN:3000", true},     {"box.home.arpa", true},     {"box.internal", true},
      {"nas.lan.", true},         {"NAS.example.com:3000", true},
      {"evil.example", false},    {"evil.example:3000", false}, {"evil.example.", false},
      {"local", true},            {".lan", false},             {"lan.evil.example", false},
      {"evil.localhost.example", false}, {"1.2.3", false},     {"[::1", false},
      {"[evil.example]", false},  {"::1", false},              {"nas:x", false},
      {"nas.example.com.evil", false}, {"other.example", true}, {":3000", false},
      // Entries and the Host as names: case, port and trailing dot aside.
      {"nas.example.com.", true},  {"NAS.Example.Com.:3000", true}, {"other.example:8080", true},
      {"Other.Example.", true},    {"other.example:443", true},     {"nas.example.com..", false},
      {"proxy.example.org:8443", true}, {"proxy.example.org.", true}, {"proxy.example.org.:3000", true},
      {"box.example.net", true},   {"box.example.net:80", true},    {"xproxy.example.org", false},
  };
  // The host is printed on failure because all rows share this one line.
  for (const nameCase& c : cases) EXPECT_EQ(homeHostName(c.host, allowed), c.ok) << c.host;
}

}  // namespace
}  // namespace noctwake
