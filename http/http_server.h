// The HTTP/1.1 server: one listening socket for every local address (IPv6
// and IPv4), each connection served on its own within time limits, under a
// cap on open connections and a memory budget for requests in progress.
#ifndef NOCTWAKE_HTTP_HTTP_SERVER_H_
#define NOCTWAKE_HTTP_HTTP_SERVER_H_

#include <cstdint>

#include "base/error.h"
#include "http/router.h"
#include "proc/host_queue.h"

namespace noctwake {

// Serves the route table on the port until listening or accepting fails for
// good, and returns that error ("listen tcp :3000: bind: address already in
// use"). Host steps of replies run on `host`. One I/O thread per CPU the
// process may run on.
error listenAndServe(std::uint16_t port, const routeTable& routes, hostQueue& host);

// An orderly stop: the running listenAndServe (or the next one) stops
// accepting and serving, waits for the host operation under way and returns
// an empty error; no further host operation starts. Safe from any thread.
void stopServing();

}  // namespace noctwake

#endif  // NOCTWAKE_HTTP_HTTP_SERVER_H_
