/*
 * Decides whether a Host header value names a machine on the home network. Control runs in a fixed
 * order: a bracketed address is settled first, then the port is checked and cut off, then the
 * allowed list is tried, and last come the built-in home forms. The helpers work on views into the
 * caller's text and fold only ASCII letters.
 */
#include "service/host_name.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace noctwake {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

bool endsWithFold(std::string_view s, std::string_view suffix) {
  // Strictly longer, so a bare suffix is no match: something must stand before it.
  return s.size() > suffix.size() && equalFold(s.substr(s.size() - suffix.size()), suffix);
}

bool isPort(std::string_view s) {
  return s.size() <= 5 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isLiteral(int family, std::string_view text) {
  // 45 characters at most leave a zero at the end of z, which inet_pton needs and a string_view
  // does not promise.
  if (text.empty() || text.size() > 45) return false;
  std::array<char, 46> z{};
  std::copy(text.begin(), text.end(), z.begin());
  unsigned char out[16];
  return inet_pton(family, z.data(), out) == 1;
}

// The name a Host value or an allowed entry stands for: without a port
// (after a colon, or after a bracketed address) and without the trailing dot,
// which DNS ignores. Case is left to the comparison.
std::string_view nameOnly(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close != std::string_view::npos) host = host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  // Only one dot goes: "nas.example.com.." keeps a dot and so differs from the entry
  // "nas.example.com".
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return host;
}

}  // namespace

bool homeHostName(std::string_view host, const std::vector<std::string>& allowed) {
  std::string_view name;
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !isPort(rest.substr(1)))) return false;
    // For "[::1]" close is 4, so the three characters from index 1, "::1", are parsed.
    return isLiteral(AF_INET6, host.substr(1, close - 1));
  }
  std::size_t colon = host.find(':');
  name = host.substr(0, colon);
  if (colon != std::string_view::npos && !isPort(host.substr(colon + 1))) return false;
  if (name.empty()) return false;

  const std::string_view bare = nameOnly(name);
  for (const std::string& a : allowed) {
    const std::string_view entry = nameOnly(a);
    // An entry such as ":8080" reduces to nothing; without the empty test it would match the Host
    // ".", which reduces to nothing too.
    if (!entry.empty() && equalFold(bare, entry)) return true;
  }
  if (isLiteral(AF_INET, name)) return true;
  // A name with a trailing dot is the same name to DNS.
  if (name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.front() == '.') return false;
  if (equalFold(name, "localhost")) return true;
  // "local" passes here as a single label, not through the suffixes below.
  if (name.find('.') == std::string_view::npos) return true;
  for (std::string_view suffix : {".local", ".lan", ".home.arpa", ".internal"}) {
    if (endsWithFold(name, suffix)) return true;
  }
  return false;
}

}  // namespace noctwake
