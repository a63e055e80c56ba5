// One connection: read a request with the request reader, route it, send
// the reply, and again.
#ifndef NOCTWAKE_HTTP_SESSION_H_
#define NOCTWAKE_HTTP_SESSION_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/request_budget.h"
#include "http/router.h"
#include "proc/host_queue.h"

namespace noctwake {

// The io_context's own executor rather than the type-erased default: every
// asynchronous step would otherwise copy and destroy an any_io_executor.
using ioExecutor = boost::asio::io_context::executor_type;
using tcpSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, ioExecutor>;

// How long a connection may take over each step; past it, it is closed
// without a reply. A host step has no limit here: its programs have their own.
struct connectionLimits {
  std::chrono::steady_clock::duration Header = std::chrono::seconds(60);  // a request's header block
  std::chrono::steady_clock::duration Idle = std::chrono::seconds(75);    // keep-alive, between requests
  std::chrono::steady_clock::duration Body = std::chrono::seconds(60);    // reading or discarding a body
  std::chrono::steady_clock::duration Write = std::chrono::seconds(60);   // sending a reply
  std::chrono::steady_clock::duration Linger = std::chrono::seconds(10);  // after the last reply
};

// Serves the connection until it ends; host steps of replies run on `host`.
// `place` is released when the connection ends (the server's connection cap).
void startSession(tcpSocket socket, const routeTable& routes, hostQueue& host, const connectionLimits& limits,
                  std::shared_ptr<void> place);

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
// budgetBytes stands for the memory budget shared by all connections.
servedConnection serveBytes(std::string_view input, const routeTable& routes, std::size_t readSize = 65536,
                            std::size_t budgetBytes = kRequestBudget);

}  // namespace noctwake

#endif  // NOCTWAKE_HTTP_SESSION_H_
