// Request targets and paths: how the router reads a target and which path
// form it serves.
#ifndef NOCTWAKE_HTTP_HTTP_PATH_H_
#define NOCTWAKE_HTTP_HTTP_PATH_H_

#include <string>
#include <string_view>

namespace noctwake {

// A request target taken apart. For "*" both views are empty.
struct targetParts {
  bool Asterisk = false;    // the target "*" (asterisk-form)
  std::string_view Path;    // still percent-encoded; empty for "http://host"
  std::string_view Query;   // without "?"
};

// Splits an origin-form ("/p?q"), absolute-form ("http://host/p?q") or
// asterisk-form target. False for anything else (authority-form, garbage).
bool splitTarget(std::string_view target, targetParts& out);

// Percent-decodes a path into out. False when a "%" is not followed by two
// hex digits.
bool unescapePath(std::string_view raw, std::string& out);

// The clean form of a path: one slash between segments, "." segments
// dropped, ".." resolved and never above the root, a trailing slash kept;
// the empty path becomes "/".
std::string cleanPath(std::string_view p);

// Whether cleanPath(p) == p, without building anything.
bool isCleanPath(std::string_view p);

// The path escaped for a Location header: bytes outside the unreserved and
// sub-delimiter sets (and ":", "@", "/") as %XX.
std::string escapePath(std::string_view p);

}  // namespace noctwake

#endif  // NOCTWAKE_HTTP_HTTP_PATH_H_
