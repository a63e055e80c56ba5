// The HTTP/1.1 server: one listening socket for every local address (IPv6
// and IPv4), each connection served on its own, no time limits.
#ifndef NOCTWAKE_HTTP_HTTP_SERVER_H_
#define NOCTWAKE_HTTP_HTTP_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "proc/host_queue.h"
#include "http/router.h"

namespace noctwake {

// Serves the route table on the port until listening or accepting fails for
// good, and returns that error ("listen tcp :3000: bind: address already in
// use"). Host steps of replies run on `host`. One I/O thread per CPU the
// process may run on.
error listenAndServe(std::uint16_t port, const routeTable& routes, hostQueue& host);

// One final reply within servedConnection.Output.
struct servedReply {
  std::size_t At = 0;     // offset of the status line
  std::size_t Size = 0;   // head and body as written
  bool HeadOnly = false;  // a HEAD request: Content-Length counts the body not sent
};

struct servedConnection {
  std::string Output;                // every byte written, "100 Continue" included
  std::vector<servedReply> Replies;  // the final replies, in order
};

// What one connection would be sent when its client sends `input`, in reads
// of at most readSize bytes, and then ends its side. The request reader,
// routing, handlers and reply form are a live connection's; host steps run
// inline on the calling thread. No socket is involved (fuzzing and tests).
servedConnection serveBytes(std::string_view input, const routeTable& routes, std::size_t readSize = 65536);

}  // namespace noctwake

#endif  // NOCTWAKE_HTTP_HTTP_SERVER_H_
