/*
 * Checks each path function with tables of inputs and expected results, and checks the two
 * clean-path functions against each other. The tables hold the edge cases chosen by hand; the
 * comparison runs through every short path over a small alphabet.
 */
#include "http/http_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace noctwake {
namespace {

// Note that "//x" is a path, not an authority, and that only the first "?" separates: "/a?b?c" has
// the query "b?c". An absolute form without a path gives an empty one, not "/".
TEST(SplitTarget, Forms) {
  struct row {
    std::string target;
    bool ok;
    bool asterisk;
    std::string path, query;
  };
  const std::vector<row> rows = {
      {"/", true, false, "/", ""},
      {"/api/status?x=1&y", true, false, "/api/status", "x=1&y"},
      {"/a?", true, false, "/a", ""},
      {"/a?b?c", true, false, "/a", "b?c"},
      {"//x", true, false, "//x", ""},
      {"http://host:3000/api/status?q", true, false, "/api/status", "q"},
      {"HTTP://host", true, false, "", ""},
      {"http://host?q=1", true, false, "", "q=1"},
      {"*", true, true, "", ""},
      {"host:3000", false, false, "", ""},
      {"a/b", false, false, "", ""},
      {"", false, false, "", ""},
      {"**", false, false, "", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.target);
    targetParts got;
    ASSERT_EQ(splitTarget(r.target, got), r.ok);
    // After a refusal the parts are not compared; the row's empty strings are only fillers.
    if (!r.ok) continue;
    EXPECT_EQ(got.Asterisk, r.asterisk);
    EXPECT_EQ(got.Path, r.path);
    EXPECT_EQ(got.Query, r.query);
  }
}

// "+" stays a plus, since it means a blank only in form data, and "%2F" becomes a real slash that
// later counts as a separator.
TEST(UnescapePath, DecodesAndRejectsBadEscapes) {
  struct row {
    std::string raw;
    bool ok;
    std::string want;
  };
  const std::vector<row> rows = {
      {"/api/%73tatus", true, "/api/status"},
      {"/a%2Fb", true, "/a/b"},
      {"/%e4%B8%AD", true, "/\xe4\xb8\xad"},
      {"/a+b", true, "/a+b"},
      {"/%", false, ""},
      {"/%4", false, ""},
      {"/%zz", false, ""},
      {"/%4g/", false, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.raw);
    std::string got;
    ASSERT_EQ(unescapePath(r.raw, got), r.ok);
    // On failure the content of got is left open, so it is not checked.
    if (r.ok) {
      EXPECT_EQ(got, r.want);
    }
  }
}

TEST(CleanPath, Table) {
  // A final "." leaves no slash but "./" does: "/a/." gives "/a" and "/a/./" gives "/a/". Names
  // such as "..." or "..b" are ordinary segments.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/api/status", "/api/status"},
      {"//api//status", "/api/status"},
      {"/api/./status", "/api/status"},
      {"/a/../api/status", "/api/status"},
      {"/healthz/", "/healthz/"},
      {"/healthz//", "/healthz/"},
      {"/..", "/"},
      {"/../..//a", "/a"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/.", "/"},
      {"/./", "/"},
      {"/a/b/../../../c/", "/c/"},
      {"/...", "/..."},
      {"/.a/..b", "/.a/..b"},
      {"a/b", "/a/b"},
      {"/a/b/c/./../../g", "/a/g"},
  };
  for (const auto& [in, want] : rows) {
    SCOPED_TRACE(in);
    EXPECT_EQ(cleanPath(in), want);
    EXPECT_EQ(cleanPath(want), want);  // clean form is a fixed point
  }
}

// The server's fast test must agree with building the clean form, for every
// short path over the characters that matter.
TEST(CleanPath, IsCleanAgreesWithCleanPath) {
  // One letter can stand for all ordinary characters, because both functions treat only "/" and
  // "." specially. Lengths 0 to 7 over three characters make 3280 paths.
  const std::string alphabet = "/.a";
  std::vector<std::string> level = {""};
  for (int len = 0; len <= 7; ++len) {
    std::vector<std::string> next;
    for (const std::string& p : level) {
      ASSERT_EQ(isCleanPath(p), cleanPath(p) == p) << "path " << p;
      // Each path of this length is extended by each character, so the next level holds every path
      // one longer. The level built in the last pass, length 8, is not tested.
      for (char c : alphabet) next.push_back(p + c);
    }
    level = std::move(next);
  }
}

TEST(EscapePath, KeepsPathCharactersEscapesTheRest) {
  EXPECT_EQ(escapePath("/api/status"), "/api/status");
  EXPECT_EQ(escapePath("/a-b_c.d~e/!$&'()*+,;=:@"), "/a-b_c.d~e/!$&'()*+,;=:@");
  // "?" and "#" must be escaped, or the rest of the path would be read as a query or fragment, and
  // "%" so that it is not taken for an escape.
  EXPECT_EQ(escapePath("/a b?c#d%e"), "/a%20b%3Fc%23d%25e");
  // Covers bytes above 127, which are negative where char is signed, and a line feed, whose code
  // needs its leading zero: "%0A".
  EXPECT_EQ(escapePath("/\xe4\xb8\xad\n"), "/%E4%B8%AD%0A");
}

}  // namespace
}  // namespace noctwake
