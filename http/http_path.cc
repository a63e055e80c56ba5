/*
 * Takes request targets apart and converts their paths between escaped, decoded and clean form.
 * splitTarget returns views into the target, which must outlive them. The clean-path functions
 * compare literal dots and slashes, so a path has to be decoded before them, or "%2e%2e" would
 * pass as an ordinary segment. escapePath likewise expects a decoded path, since it escapes "%"
 * itself.
 */
#include "http/http_path.h"

namespace noctwake {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of a URI scheme followed by "://" at the start of s, else 0.
std::size_t schemePrefix(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return 0;
  std::size_t i = 1;
  while (i < s.size() && (isAlpha(s[i]) || isDigit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (s.substr(i, 3) != "://") return 0;
  return i + 3;
}

}  // namespace

bool splitTarget(std::string_view target, targetParts& out) {
  out = targetParts{};
  if (target == "*") {
    out.Asterisk = true;
    return true;
  }
  std::string_view rest;
  if (!target.empty() && target[0] == '/') {
    rest = target;
  } else if (std::size_t n = schemePrefix(target); n != 0) {
    // Absolute form: the authority runs to the path or the query.
    std::size_t end = target.find_first_of("/?", n);
    rest = end == std::string_view::npos ? std::string_view() : target.substr(end);
  } else {
    return false;
  }
  std::size_t q = rest.find('?');
  if (q == std::string_view::npos) {
    out.Path = rest;
  } else {
    out.Path = rest.substr(0, q);
    out.Query = rest.substr(q + 1);
  }
  return true;
}

bool unescapePath(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // The "%" and two digits must remain, or the reads below would pass the end. On failure out
    // keeps what was decoded so far.
    if (raw.size() - i < 3) return false;
    int hi = hexValue(raw[i + 1]);
    int lo = hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // Decoded once only: "%2541" becomes "%41", not "A".
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::string cleanPath(std::string_view p) {
  // out never ends in "/" except when it is the root.
  std::string out = "/";
  out.reserve(p.size() + 1);
  std::size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      std::size_t slash = out.rfind('/');
      // Drops the last segment: "/a/b" becomes "/a". A slash at 0 means one segment or the bare
      // root, and both leave "/".
      out.resize(slash == 0 ? 1 : slash);
    } else if (seg != ".") {
      if (out.size() > 1) out += '/';
      out += seg;
    }
    i = j;
  }
  if (!p.empty() && p.back() == '/' && out.size() > 1) out += '/';
  return out;
}

bool isCleanPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  std::size_t i = 1;
  for (;;) {
    std::size_t j = p.find('/', i);
    bool last = j == std::string_view::npos;
    std::string_view seg = p.substr(i, last ? std::string_view::npos : j - i);
    if (seg == "." || seg == "..") return false;
    // Must come before the empty-segment test, so that "/a/" passes while "/a//" fails.
    if (last) return true;  // an empty last segment is the trailing slash
    if (seg.empty()) return false;
    i = j + 1;
  }
}

std::string escapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  for (char c : p) {
    bool keep = isAlpha(c) || isDigit(c) || std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
    if (keep) {
      out += c;
    } else {
      // A plain char may be negative and would index outside kHex; as unsigned, 0xE4 gives digits
      // 14 and 4, "%E4".
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace noctwake
