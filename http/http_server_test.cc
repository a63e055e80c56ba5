/*
 * Runs one real server inside the test program and talks to it over sockets, checking what goes
 * over the wire: how bodies are framed, drained or cut short, when a connection is kept, and where
 * host steps run. The tests share that server and its host queue, which start with the first call
 * of server() and are never torn down. The handlers put what they were given into their replies,
 * so a reply's text shows what the HTTP layer passed on.
 */
#include "http/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace noctwake {
namespace {

// Needs a reply with a whole head: without the blank line find gives npos, and npos + 4 wraps
// round to 3.
std::string body(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

// Sizes are in hex and a zero chunk ends the body: "tiny" in twos becomes 2, "ti", 2, "ny", 0. The
// chunk size must be above 0, or the loop never advances.
std::string chunked(const std::string& data, std::size_t chunk) {
  std::string out;
  char size[32];
  for (std::size_t i = 0; i < data.size(); i += chunk) {
    std::string part = data.substr(i, chunk);
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Built once and just over 8 MiB. Running numbers, unlike one repeated byte, let the comparison
// notice parts that were lost, doubled or swapped.
const std::string& largeBody() {
  static const std::string b = [] {
    std::string out;
    for (int i = 0; out.size() < (8u << 20); ++i) out += std::to_string(i) + ',';
    return out;
  }();
  return b;
}

// One server for the whole test program, on a free port, with handlers that
// show what the HTTP layer gave them.
struct testServer {
  std::uint16_t Port = 0;
  hostQueue* Host = nullptr;
};

testServer& server() {
  // Held by pointer and never deleted, because the detached thread below goes on using the routes
  // and the queue until the process ends.
  static testServer* s = [] {
    auto* ts = new testServer;
    ts->Host = new hostQueue;
    auto* routes = new routeTable;
    addRoute(*routes, "/healthz", [](reply& r, const request&) { r.Status = 204; });
    addRoute(*routes, "/echo", [](reply& r, const request& req) {
      // Copied into the closure, so the later step does not depend on req outliving this handler.
      std::string method(req.Method);
      r.ReadBody = [method](reply& rr, const request& full) {
        // Method, size of the body handed over, its first 8 bytes, and X-Tag or "-". An empty body
        // leaves two blanks in a row, as in "GET 0  -".
        rr.Body = method + " " + std::to_string(full.Body.size()) + " " + std::string(full.Body.substr(0, 8)) + " " +
                  std::string(full.header("x-tag").value_or("-"));
      };
    });
    addRoute(*routes, "/host", [](reply& r, const request&) {
      r.Body = "handler";
      // Taken while the handler runs, so that the host step can tell whether it was moved to
      // another thread.
      auto caller = std::this_thread::get_id();
      r.HostStep = [caller](reply& rr) {
        rr.Body += std::this_thread::get_id() == caller ? " same-thread" : " host-thread";
      };
    });
    // More than a socket's send buffer holds, so the reply goes out in parts.
    addRoute(*routes, "/large", [](reply& r, const request&) { r.Body = largeBody(); });
    addRoute(*routes, "/", [](reply& r, const request& req) { r.Body = "index " + std::string(req.Path); });

    ts->Port = freePort();

    // No test here stops the server, so listenAndServe coming back at all counts as a failure.
    std::thread([ts, routes] {
      error err = listenAndServe(listenAddress{"", ts->Port}, *routes, *ts->Host);
      ADD_FAILURE() << "server ended: " << err.text();
    }).detach();
    // The listener comes up on another thread, so connections are tried until one succeeds, up to
    // 1000 times with 10 ms between them.
    for (int i = 0; i < 1000; ++i) {
      if (testClient(ts->Port).connected()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ts;
  }();
  return *s;
}

TEST(HTTPServer, ReadBodyGetsThePrefixOfAnyBody) {
  testClient c(server().Port);
  ASSERT_TRUE(c.connected());
  std::string data(100000, 'x');
  data.replace(0, 8, "abcdefgh");

  c.send("PUT /echo HTTP/1.1\r\nHost: t\r\nX-Tag: one\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n" +
         data);
  // 100000 bytes were sent but the handler counts 4096: it sees only a prefix. The rest must still
  // be consumed, or the next request would be read from the middle of this body.
  EXPECT_EQ(body(c.readReply()), "PUT 4096 abcdefgh one");

  // Chunked, on the same connection.
  c.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(data, 3000));
  EXPECT_EQ(body(c.readReply()), "POST 4096 abcdefgh -");

  // Arrives as "ti" and "ny", so the prefix has to be joined across chunks.
  c.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked("tiny", 2));
  EXPECT_EQ(body(c.readReply()), "POST 4 tiny -");

  c.send("GET /echo HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(body(c.readReply()), "GET 0  -");
}

TEST(HTTPServer, ContinueOnlyWhenTheBodyIsRead) {
  {
    testClient c(server().Port);
    c.send("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(c.readHead(), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("hello");
    std::string r = c.readReply();
    EXPECT_EQ(r.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(body(r), "POST 5 hello -");
    // Shows that exactly the five body bytes were consumed and the connection is still in step.
    c.send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(c.readReply().substr(0, 12), "HTTP/1.1 204");
  }
  {
    // Nobody reads this body: the final reply comes at once, and since the
    // client may still send the body or not, the connection ends.
    testClient c(server().Port);
    c.send("POST /healthz HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 50000000\r\n\r\n");
    std::string head = c.readHead();
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 204");
    EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(c.atEOF());
  }
}

TEST(HTTPServer, UnreadBodyIsDrainedAndTheConnectionKept) {
  testClient c(server().Port);
  // Only the head goes out at first; a server that waited for the 300000 bytes would leave
  // readHead with nothing to read.
  c.send("POST /healthz HTTP/1.1\r\nHost: t\r\nContent-Length: 300000\r\n\r\n");
  // The reply does not wait for the body.
  std::string head = c.readHead();
  EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 204");
  EXPECT_EQ(head.find("Connection"), std::string::npos);
  c.send(std::string(300000, 'b'));
  // Parses as a request only if every byte of the body before it was skipped.
  c.send("GET /page HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(body(c.readReply()), "index /page");
}

TEST(HTTPServer, ReplyLargerThanTheSocketTakesGoesOutWholeAndTheConnectionGoesOn) {
  testClient c(server().Port);
  // The client reads nothing until both replies are asked for, so the first
  // fills the socket; the second request waits behind it.
  c.send("GET /large HTTP/1.1\r\nHost: t\r\n\r\n");
  c.send("GET /large HTTP/1.1\r\nHost: t\r\n\r\n");
  c.send("GET /after HTTP/1.1\r\nHost: t\r\n\r\n");
  // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of text.
  EXPECT_TRUE(body(c.readReply()) == largeBody());
  EXPECT_TRUE(body(c.readReply()) == largeBody());
  EXPECT_EQ(body(c.readReply()), "index /after");
  // A small receive window: the socket takes only part of the reply at once.
  testClient next(0);
  const int window = 4096;
  // Set before connecting, because TCP settles the window scale in the handshake; hence the client
  // made with port 0 and connected by hand.
  ASSERT_EQ(::setsockopt(next.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
  ASSERT_TRUE(next.connect(server().Port));
  next.send("GET /large HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(body(next.readReply()) == largeBody());
  next.send("GET /again HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(body(next.readReply()), "index /again");
}

TEST(HTTPServer, TooLargeUnreadBodyEndsTheConnection) {
  testClient c(server().Port);
  // Well past the 300000 bytes that are drained in the test above: the reply still comes, but the
  // connection is closed after it.
  c.send("POST /healthz HTTP/1.1\r\nHost: t\r\nContent-Length: 5000000\r\n\r\n");
  EXPECT_EQ(c.readHead().substr(0, 12), "HTTP/1.1 204");
  c.send(std::string(5000000, 'b'));
  EXPECT_TRUE(c.atEOF());
}

TEST(HTTPServer, HostStepRunsOnTheHostQueueBeforeTheReply) {
  testClient c(server().Port);
  c.send("POST /host HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(body(c.readReply()), "handler host-thread");
}

TEST(HTTPServer, HostQueueDoesNotHoldOtherRequests) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  // Keeps the queue occupied until the gate opens, so the /host step posted behind it cannot run
  // yet.
  server().Host->post([open] { open.wait(); });  // the host queue is busy

  testClient waiting(server().Port);
  waiting.send("POST /host HTTP/1.1\r\nHost: t\r\n\r\n");

  testClient other(server().Port);
  // Both requests leave in one write, so the replies must also come back in the order asked.
  other.send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\nGET /x HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(other.readReply().substr(0, 12), "HTTP/1.1 204");
  EXPECT_EQ(body(other.readReply()), "index /x");

  gate.set_value();
  EXPECT_EQ(body(waiting.readReply()), "handler host-thread");
}

}  // namespace
}  // namespace noctwake
