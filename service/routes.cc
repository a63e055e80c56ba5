/*
 * Connects request paths to their handlers and serves the built-in page. addRoutes binds the
 * handlers that need the host to one shared cycle or its hostEnv, while health and index need
 * neither. index picks the plain or the gzip bytes from the request's headers, and both go out
 * through writePage.
 */
#include "service/routes.h"

#include <memory>
#include <optional>
#include <string_view>

#include "http/accept_encoding.h"
#include "service/api.h"
#include "service/metrics.h"
#include "service/status_cache.h"

namespace noctwake {

// The built-in web/index.html, and the same compressed with gzip.
extern const std::string_view kPageBytes;
extern const std::string_view kPageGzipBytes;

void health(reply& r, const request&) { r.Status = 204; }

void index(reply& r, const request& req) {
  const std::optional<std::string_view> accept = req.header("Accept-Encoding");
  // Without gzip bytes the plain page serves everyone. The check also keeps writePage from turning
  // empty bytes into a plain-text 500 that would then be labelled gzip below.
  if (!accept || !acceptsGzip(*accept) || kPageGzipBytes.empty()) {
    writePage(r, kPageBytes);
    return;
  }
  writePage(r, kPageGzipBytes);
  r.ContentEncoding = "gzip";
  // A cache must not hand these bytes to a client that did not ask for them;
  // the plain bytes are right for any client.
  r.Vary = "Accept-Encoding";
}

void writePage(reply& r, std::string_view page) {
  if (page.empty()) {
    writePlainError(r, "web page unavailable", 500);
    return;
  }
  r.ContentType = "text/html; charset=utf-8";
  // Status is not set here, so a fresh reply keeps its default of 200.
  r.StaticBody = page;
}

void addRoutes(routeTable& t, cycle& c) {
  const hostEnv& env = c.env();
  addRoute(t, "/healthz", health);
  // The handler's copy of this pointer keeps the cache alive after addRoutes returns, so status
  // requests share one cache for as long as the table holds the route.
  auto cache = std::make_shared<statusCache>(env);
  addRoute(t, "/api/status", [&c, cache](reply& r, const request& req) { status(r, req, c, cache.get()); });
  addRoute(t, "/api/schedule", [&c](reply& r, const request& req) { schedule(r, req, c); });
  // Captures the hostEnv itself by reference, so it too must outlive the table.
  addRoute(t, "/api/history", [&env](reply& r, const request& req) { history(r, req, env); });
  addRoute(t, "/api/cancel", [&c](reply& r, const request& req) { cancel(r, req, c); });
  addRoute(t, "/api/tonight", [&c](reply& r, const request& req) { tonight(r, req, c); });
  addRoute(t, "/api/pause", [&c](reply& r, const request& req) { pause(r, req, c); });
  addRoute(t, "/api/resume", [&c](reply& r, const request& req) { resume(r, req, c); });
  addRoute(t, "/api/away", [&c](reply& r, const request& req) { away(r, req, c); });
  addRoute(t, "/api/cycles", [&c](reply& r, const request& req) { cycles(r, req, c); });
  addRoute(t, "/metrics", [&c](reply& r, const request& req) { metrics(r, req, c); });
  addRoute(t, "/", index);
}

}  // namespace noctwake
