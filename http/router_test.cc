/*
 * Checks which pattern a path selects and what the router answers by itself. The handlers write an
 * identifying text into the reply body, so a string comparison shows which one ran. Two tests call
 * the lookup directly with paths taken as they are; the last sends raw targets through the whole
 * of serveRequest.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace noctwake {
namespace {

// The service's table shape, each handler recording its name in the reply.
routeTable serviceShapedTable() {
  routeTable t;
  for (std::string pattern : {"/healthz", "/api/status", "/api/schedule", "/api/cancel", "/"}) {
    // The pattern is captured by copy, as the loop's string is gone by the time the handler runs.
    addRoute(t, pattern, [pattern](reply& r, const request& req) {
      r.Body = pattern + " " + std::string(req.Path) + " " + std::string(req.Query);
    });
  }
  return t;
}

// Runs the handler found and cuts its body at the first space, so a body of "/api/status" followed
// by spaces gives "/api/status". A handler used here must write its name first, with no space in
// it.
std::string matched(const routeTable& t, std::string_view path) {
  const handler* h = matchRoute(t, path);
  if (!h) return "(none)";
  reply r;
  (*h)(r, request{});
  return r.Body.substr(0, r.Body.find(' '));
}

TEST(MatchRoute, ExactPatternsAndCatchAll) {
  routeTable t = serviceShapedTable();
  // Patterns without a final "/" match whole paths only, so "/healthz/x" falls through to "/"; so
  // does "/HEALTHZ", as the comparison minds case.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"/healthz", "/healthz"},
      {"/api/status", "/api/status"},
      {"/api/schedule", "/api/schedule"},
      {"/api/cancel", "/api/cancel"},
      {"/", "/"},
      {"/healthz/", "/"},
      {"/healthz/x", "/"},
      {"/api/status/", "/"},
      {"/api/status/x", "/"},
      {"/api", "/"},
      {"/api/", "/"},
      {"/HEALTHZ", "/"},
      {"/favicon.ico", "/"},
  };
  for (const auto& [path, want] : rows) EXPECT_EQ(matched(t, path), want) << path;
}

TEST(MatchRoute, MostSpecificWinsWhateverTheOrder) {
  routeTable t;
  auto named = [](std::string name) { return [name](reply& r, const request&) { r.Body = name + " "; }; };
  // The shortest pattern goes in first, so a lookup that stopped at the first matching prefix
  // would give "root" for "/api/other".
  addRoute(t, "/", named("root"));
  addRoute(t, "/api/", named("api-tree"));
  addRoute(t, "/api/status", named("status"));
  EXPECT_EQ(matched(t, "/api/status"), "status");
  EXPECT_EQ(matched(t, "/api/other"), "api-tree");
  EXPECT_EQ(matched(t, "/api"), "root");
  EXPECT_EQ(matched(t, "/x"), "root");

  routeTable exactOnly;
  addRoute(exactOnly, "/healthz", named("health"));
  EXPECT_EQ(matched(exactOnly, "/other"), "(none)");
}

TEST(ServeRequest, RoutesRedirectsAndRefuses) {
  struct row {
    std::string method, target;
    routed outcome;
    unsigned status;
    std::string body;  // what the handler wrote: pattern, path, query
    std::string location;
  };
  // An empty query leaves a trailing space in the body and no "?" in the location. In the last
  // redirect the path decodes to "/x/../a b?", cleans to "/a b?" and is escaped again; a bare "?"
  // there would start a query.
  const std::vector<row> rows = {
      {"GET", "/healthz", routed::Handler, 200, "/healthz /healthz ", ""},
      {"FOO", "/api/status?a=1", routed::Handler, 200, "/api/status /api/status a=1", ""},
      {"GET", "/api/status/", routed::Handler, 200, "/ /api/status/ ", ""},
      {"GET", "/anything/else", routed::Handler, 200, "/ /anything/else ", ""},
      {"GET", "/api/%73tatus", routed::Handler, 200, "/api/status /api/status ", ""},
      {"GET", "http://example.com/api/cancel?z", routed::Handler, 200, "/api/cancel /api/cancel z", ""},
      {"GET", "//api//status?x=1&y=2", routed::Answered, 301, "", "/api/status?x=1&y=2"},
      {"GET", "/api/./status", routed::Answered, 301, "", "/api/status"},
      {"POST", "/a/../api/status?q", routed::Answered, 301, "", "/api/status?q"},
      {"GET", "/healthz//", routed::Answered, 301, "", "/healthz/"},
      {"GET", "/../..", routed::Answered, 301, "", "/"},
      {"GET", "/a?", routed::Handler, 200, "/ /a ", ""},
      {"GET", "/a//b?", routed::Answered, 301, "", "/a/b"},
      {"GET", "http://example.com", routed::Answered, 301, "", "/"},
      {"GET", "/x/%2e%2e/a%20b%3F", routed::Answered, 301, "", "/a%20b%3F"},
      {"OPTIONS", "*", routed::Answered, 200, "", ""},
      {"GET", "*", routed::BadRequest, 400, "bad request\n", ""},
      {"GET", "/%zz", routed::BadRequest, 400, "bad request\n", ""},
      {"CONNECT", "example.com:443", routed::BadRequest, 400, "bad request\n", ""},
  };
  routeTable t = serviceShapedTable();
  for (const row& r : rows) {
    SCOPED_TRACE(r.method + " " + r.target);
    request req;
    req.Method = r.method;
    req.Target = r.target;
    reply rep;
    std::string pathBuf;
    EXPECT_EQ(serveRequest(t, req, rep, pathBuf), r.outcome);
    // The recording handlers set no status, so the 200 in their rows is the value a fresh reply
    // starts with.
    EXPECT_EQ(rep.Status, r.status);
    EXPECT_EQ(rep.Body, r.body);
    EXPECT_EQ(rep.Location, r.location);
  }
}

}  // namespace
}  // namespace noctwake
