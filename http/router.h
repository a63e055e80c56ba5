// The route table: which handler serves a request, and the answers the
// router gives itself (redirects to the clean path, "OPTIONS *", bad targets).
#ifndef NOCTWAKE_HTTP_ROUTER_H_
#define NOCTWAKE_HTTP_ROUTER_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace noctwake {

using handler = std::function<void(reply&, const request&)>;

// A pattern ending in "/" matches every path under it; any other pattern
// matches only itself. Neither methods nor hosts take part.
struct route {
  std::string Pattern;
  handler Handler;
};

// Runs before the matched route's handler; true when it has answered the
// request itself (it may have run the handler to do so).
using gate = std::function<bool(reply&, const request&, const route& matched)>;

struct routeTable {
  std::vector<route> Routes;
  gate Gate;  // none: every request goes to its handler
};

void addRoute(routeTable& t, std::string pattern, handler h);

// The handler for a clean path: an exact pattern that names it, else the
// longest "/"-ending pattern that prefixes it; nullptr when nothing matches.
// Registration order never decides.
const handler* matchRoute(const routeTable& t, std::string_view path);

enum class routed {
  Handler,     // a handler filled the reply
  Answered,    // the router filled it (redirect, "OPTIONS *", no route)
  BadRequest,  // 400: the target cannot be read; the connection should close
};

// Fills req.Path and req.Query from req.Target and runs the matching
// handler. A path that is not in clean form is redirected (301) to the clean
// path with the query kept, and no handler runs. pathBuf backs req.Path when
// the path had to be percent-decoded.
routed serveRequest(const routeTable& t, request& req, reply& r, std::string& pathBuf);

}  // namespace noctwake

#endif  // NOCTWAKE_HTTP_ROUTER_H_
