#include "service/routes.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/zlib/inflate_stream.hpp>
#include <gtest/gtest.h>

namespace noctwake {

extern const std::string_view kPageBytes;
extern const std::string_view kPageGzipBytes;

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

// The page's gzip member inflated (its ten-byte header skipped: gzip -n
// writes no name and no comment).
std::string inflated(std::string_view gz) {
  namespace zlib = boost::beast::zlib;
  zlib::inflate_stream in;
  in.reset(15);  // raw deflate: the gzip wrapping is skipped here
  std::string out(kPageBytes.size() + 1024, '\0');
  zlib::z_params p;
  p.next_in = gz.data() + 10;
  p.avail_in = gz.size() - 10;
  p.next_out = out.data();
  p.avail_out = out.size();
  boost::system::error_code ec;
  in.write(p, zlib::Flush::finish, ec);
  out.resize(p.total_out);
  return out;
}

// Which bytes go out for which Accept-Encoding: every request that does not
// take gzip gets the reply as it always was.
TEST(Index, TheCompressedPageForRequestsThatAcceptGzip) {
  struct row {
    const char* acceptEncoding;  // nullptr: no header
    bool gzip;
  } rows[] = {{nullptr, false}, {"gzip, deflate, br, zstd", true}, {"identity", false}, {"gzip;q=0", false}};
  for (const row& w : rows) {
    request req;
    req.Method = "GET";
    req.HeaderCtx = w.acceptEncoding;
    req.HeaderLookup = [](const void* ctx, std::string_view name) -> std::optional<std::string_view> {
      if (ctx == nullptr || name != "Accept-Encoding") return std::nullopt;
      return static_cast<const char*>(ctx);
    };
    reply r;
    index(r, req);
    const std::string what = w.acceptEncoding ? w.acceptEncoding : "(no header)";
    EXPECT_EQ(r.Status, 200u) << what;
    EXPECT_EQ(r.ContentType, "text/html; charset=utf-8") << what;
    EXPECT_TRUE(r.Body.empty()) << what;
    EXPECT_EQ(r.body().data(), (w.gzip ? kPageGzipBytes : kPageBytes).data()) << what;
    EXPECT_EQ(r.ContentEncoding, w.gzip ? "gzip" : "") << what;
    EXPECT_EQ(r.Vary, w.gzip ? "Accept-Encoding" : "") << what;
  }
}

TEST(Index, TheCompressedPageIsThePage) {
  ASSERT_GT(kPageGzipBytes.size(), 18u);
  EXPECT_EQ(kPageGzipBytes.substr(0, 4), std::string_view("\x1f\x8b\x08\x00", 4));  // gzip, deflate, no name
  EXPECT_LT(kPageGzipBytes.size() * 2, kPageBytes.size());
  EXPECT_EQ(inflated(kPageGzipBytes), kPageBytes);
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
