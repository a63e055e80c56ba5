// The service's route table and its two small handlers.
#ifndef NOCTWAKE_SERVICE_ROUTES_H_
#define NOCTWAKE_SERVICE_ROUTES_H_

#include <string_view>

#include "keeper/cycle.h"
#include "http/http.h"
#include "http/router.h"

namespace noctwake {

// The health probe: 204 for every method.
void health(reply& r, const request& req);

// The control page for every method and every path no other route names.
void index(reply& r, const request& req);

// The page reply for the given bytes (static storage); 500 when empty.
void writePage(reply& r, std::string_view page);

// Registers /healthz, /api/status, /api/schedule, /api/cancel and / in that
// order. c must outlive the table.
void addRoutes(routeTable& t, cycle& c);

}  // namespace noctwake

#endif  // NOCTWAKE_SERVICE_ROUTES_H_
