#include "service/routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace noctwake {

extern const std::string_view kPageBytes;

namespace {

TEST(Health, NoContentForAnyMethod) {
  for (std::string method : {"GET", "POST", "HEAD", "PROPFIND", "get"}) {
    request req;
    req.Method = method;
    reply r;
    health(r, req);
    EXPECT_EQ(r.Status, 204u) << method;
    EXPECT_TRUE(r.ContentType.empty());
    EXPECT_TRUE(r.body().empty());
  }
}

TEST(Index, ServesTheBuiltInPageFromStaticStorage) {
  ASSERT_FALSE(kPageBytes.empty());
  request req;
  req.Method = "DELETE";
  req.Path = "/some/where";
  reply r;
  index(r, req);
  EXPECT_EQ(r.Status, 200u);
  EXPECT_EQ(r.ContentType, "text/html; charset=utf-8");
  EXPECT_TRUE(r.Body.empty());  // no copy of the page per request
  EXPECT_EQ(r.body().data(), kPageBytes.data());
  EXPECT_EQ(r.body().size(), kPageBytes.size());
}

TEST(WritePage, MissingPageIsPlainError) {
  reply r;
  writePage(r, "");
  EXPECT_EQ(r.Status, 500u);
  EXPECT_EQ(r.ContentType, "text/plain; charset=utf-8");
  EXPECT_TRUE(r.NoSniff);
  EXPECT_EQ(r.body(), "web page unavailable\n");
}

TEST(AddRoutes, RoutesInOrder) {
  hostEnv env;
  cycle c(env);
  routeTable t;
  addRoutes(t, c);
  std::vector<std::string> patterns;
  for (const route& r : t.Routes) patterns.push_back(r.Pattern);
  EXPECT_EQ(patterns, (std::vector<std::string>{"/healthz", "/api/status", "/api/schedule", "/api/history", "/api/cancel",
                                                  "/api/tonight", "/api/pause", "/api/resume", "/api/away", "/api/cycles", "/metrics", "/"}));

  // Health and the page are the two handlers served without the host.
  reply health;
  (*matchRoute(t, "/healthz"))(health, request{});
  EXPECT_EQ(health.Status, 204u);
  reply page;
  (*matchRoute(t, "/favicon.ico"))(page, request{});
  EXPECT_EQ(page.ContentType, "text/html; charset=utf-8");
}

}  // namespace
}  // namespace noctwake
