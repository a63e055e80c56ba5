/*
 * Turns a request target into one handler call or a reply written here. The target is split,
 * percent-decoded when it holds escapes, checked for clean form and only then looked up, by a
 * linear scan of the table. The request's path may point into pathBuf, so that string must stay
 * unchanged while the request is in use.
 */
#include "http/router.h"

#include "http/http_path.h"

namespace noctwake {

void addRoute(routeTable& t, std::string pattern, handler h) {
  t.Routes.push_back(route{std::move(pattern), std::move(h)});
}

namespace {

const route* matchedRoute(const routeTable& t, std::string_view path) {
  const route* best = nullptr;
  for (const route& r : t.Routes) {
    std::string_view p = r.Pattern;
    if (p == path) return &r;
    bool subtree = !p.empty() && p.back() == '/';
    // Strictly longer wins: for "/api/x", "/api/" (5) replaces "/" (1), and of equal patterns the
    // first stays.
    if (subtree && path.substr(0, p.size()) == p && (!best || p.size() > best->Pattern.size())) best = &r;
  }
  return best;
}

}  // namespace

// The result points into t.Routes, so a later addRoute can leave it dangling.
const handler* matchRoute(const routeTable& t, std::string_view path) {
  const route* r = matchedRoute(t, path);
  return r ? &r->Handler : nullptr;
}

routed serveRequest(const routeTable& t, request& req, reply& r, std::string& pathBuf) {
  targetParts parts;
  if (!splitTarget(req.Target, parts)) {
    writePlainError(r, "bad request", 400);
    return routed::BadRequest;
  }
  if (parts.Asterisk) {
    if (req.Method != "OPTIONS") {
      writePlainError(r, "bad request", 400);
      return routed::BadRequest;
    }
    r.Status = 200;
    return routed::Answered;
  }
  std::string_view path = parts.Path;
  // Decoding comes before the clean check, so "/x/%2e%2e/a" is seen as "/x/../a" and redirected to
  // "/a".
  if (path.find('%') != std::string_view::npos) {
    if (!unescapePath(path, pathBuf)) {
      writePlainError(r, "bad request", 400);
      return routed::BadRequest;
    }
    path = pathBuf;
  }
  req.Query = parts.Query;
  if (!isCleanPath(path)) {
    r.Status = 301;
    r.Location = escapePath(cleanPath(path));
    if (!parts.Query.empty()) {
      r.Location += '?';
      r.Location += parts.Query;
    }
    return routed::Answered;
  }
  req.Path = path;
  const route* m = matchedRoute(t, path);
  if (!m) {
    writePlainError(r, "not found", 404);
    return routed::Answered;
  }
  if (t.Gate && t.Gate(r, req, *m)) return routed::Handler;
  m->Handler(r, req);
  return routed::Handler;
}

}  // namespace noctwake
