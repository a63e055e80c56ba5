/*
 * Feeds whole byte strings to serveBytes and compares the replies it records, so a connection's
 * parsing, routing and closing are checked without a socket. Many inputs put a further request
 * behind the one under test: one reply then means the connection stopped there, two mean the first
 * request ended at the right byte. Tables of cases share the routes below, and several run at a
 * large and a small read size because the answer must not depend on how the bytes arrive. The last
 * test leaves connections aside and drives the budget's accounting directly.
 */
#include "http/session.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "http/request_reader.h"

namespace noctwake {
namespace {

// Routes that show what the session gave them: /echo reads the body and
// names its size and the X-Tag field; /healthz reads nothing.
const routeTable& routes() {
  // Built on the first call and kept until the process ends, so the reference handed to each
  // serveBytes call stays valid. Its handlers keep no state, so tests can share it.
  static const routeTable* t = [] {
    auto* table = new routeTable;
    addRoute(*table, "/healthz", [](reply& r, const request&) { r.Status = 204; });
    // Runs in two steps: the outer handler only asks for the body, and the inner one answers once
    // the full request is there. Two body bytes without an X-Tag field give "2 -".
    addRoute(*table, "/echo", [](reply& r, const request&) {
      r.ReadBody = [](reply& rr, const request& full) {
        rr.Body = std::to_string(full.Body.size()) + " " + std::string(full.header("x-tag").value_or("-"));
      };
    });
    addRoute(*table, "/", [](reply& r, const request&) { r.Body = "index"; });
    return table;
  }();
  return *t;
}

std::string statusLine(std::string_view out) { return std::string(out.substr(0, out.find("\r\n"))); }

// Takes everything after the first blank line, so `out` must hold a single reply; with more, the
// later ones would count as body.
std::string bodyOf(std::string_view out) { return std::string(out.substr(out.find("\r\n\r\n") + 4)); }

TEST(Session, TransferCodingsOtherThanOneChunkedAreNotImplemented) {
  // What follows the header block would be a second request if the coding
  // were ignored; it must never be answered.
  const std::string next = "GET /echo HTTP/1.1\r\nHost: t\r\n\r\n";
  // Several entries contain the word chunked with something before, after or attached to it, so
  // finding the word in the value is not enough to accept it.
  const char* codings[] = {"gzip", "identity", "chunked, identity", "gzip, chunked", "chunked;q=1", "x"};
  for (const char* coding : codings) {
    SCOPED_TRACE(coding);
    // One route ignores the body and the other reads it; the refusal must be the same, whether or
    // not the handler wants a body.
    for (const char* path : {"/healthz", "/echo"}) {
      servedConnection c =
          serveBytes(std::string("POST ") + path + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: " + coding +
                         "\r\nX-Tag: late\r\n\r\n" + next,
                     routes());
      ASSERT_EQ(c.Replies.size(), 1u) << path;
      std::string_view out = c.Output;
      EXPECT_EQ(statusLine(out), "HTTP/1.1 501 Not Implemented");
      // The line breaks on both sides make the search match a whole field line, not part of a
      // longer value.
      EXPECT_NE(out.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string_view::npos);
      EXPECT_NE(out.find("\r\nConnection: close\r\n"), std::string_view::npos);
      EXPECT_EQ(bodyOf(out), "Unsupported transfer encoding");
    }
  }
}

TEST(Session, TodaysFramingRefusalsStay) {
  // Each input leaves the body's length contradictory or unusable. The last chunk size is 2^64 in
  // hex, one more than 64 bits can hold; wrapped to 0 it would pass for the last chunk.
  const std::string cases[] = {
      "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc",
      "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
      "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
  };
  for (const std::string& input : cases) {
    servedConnection c = serveBytes(input, routes());
    ASSERT_EQ(c.Replies.size(), 1u) << input;
    EXPECT_EQ(statusLine(c.Output), "HTTP/1.1 400 Bad Request") << input;
  }
}

TEST(Session, EveryBufferedPartHasALimit) {
  const std::string chunkedEcho = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  // As long as the limit itself, so the few characters in front of it, such as "1;x=", take the
  // line past it.
  const std::string extension(kBodyLineLimit, 'e');
  const std::string trailer(kBodyLineLimit, 't');
  struct limitCase {
    const char* name;
    std::string input;
    const char* status;  // of the one reply, which closes the connection
  };
  // Limits met in the request line or header fields answer 431, those met while reading the body
  // 400. The size made of zeros and a final 1 is worth just 1, so it is the length of the line
  // that is refused, not the value.
  const limitCase cases[] = {
      {"request line", "GET /" + std::string(kHeaderLimit, 'a') + " HTTP/1.1\r\n\r\n", "431"},
      {"header block", "GET / HTTP/1.1\r\nX: " + std::string(kHeaderLimit, 'x') + "\r\n\r\n", "431"},
      {"many fields", "GET / HTTP/1.1\r\n" + [] {
         // No single field is long here: eight-byte fields pile up until their sum passes the
         // limit, which therefore has to cover the block as a whole.
         std::string f;
         while (f.size() <= kHeaderLimit) f += "X-A: b\r\n";
         return f;
       }() + "\r\n", "431"},
      {"chunk extension", chunkedEcho + "1;x=" + extension + "\r\na\r\n0\r\n\r\n", "400"},
      {"last chunk's extension", chunkedEcho + "0;x=" + extension + "\r\n\r\n", "400"},
      {"chunk size digits", chunkedEcho + std::string(kBodyLineLimit, '0') + "1\r\na\r\n0\r\n\r\n", "400"},
      {"trailer", chunkedEcho + "1\r\na\r\n0\r\nX-Tag: " + trailer + "\r\n\r\n", "400"},
  };
  for (const limitCase& lc : cases) {
    SCOPED_TRACE(lc.name);
    // Read sizes change where the limit is met, never the answer.
    for (std::size_t readSize : {std::size_t(65536), std::size_t(1000)}) {
      servedConnection c = serveBytes(lc.input + "GET / HTTP/1.1\r\n\r\n", routes(), readSize);
      ASSERT_EQ(c.Replies.size(), 1u);
      // "HTTP/1.1 " takes nine characters, so the three status digits start at offset 9.
      EXPECT_EQ(c.Output.substr(9, 3), lc.status);
      EXPECT_NE(c.Output.find("\r\nConnection: close\r\n"), std::string::npos);
    }
  }
}

TEST(Session, PartsWithinTheLimitsAreRead) {
  const std::string chunkedEcho = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Half the limit each: the two extensions of the first case together pass it with their
  // prefixes, which shows that the limit applies to a line and does not add up over the body.
  const std::string extension(kBodyLineLimit / 2, 'e');
  const std::string cases[] = {
      chunkedEcho + "1;x=" + extension + "\r\na\r\n1;y=" + extension + "\r\nb\r\n0\r\n\r\n",
      chunkedEcho + "1\r\na\r\n1\r\nb\r\n0\r\nX-Other: " + extension + "\r\n\r\n",
      chunkedEcho + "2\r\nab\r\n0;z=" + extension + "\r\n\r\n",
  };
  for (const std::string& input : cases) {
    servedConnection c = serveBytes(input + "GET / HTTP/1.1\r\n\r\n", routes(), 1000);
    ASSERT_EQ(c.Replies.size(), 2u) << input.substr(0, 100);
    // The second reply's offset is where the first one ends. The count is 2 in each case because
    // extensions and trailer fields are not body bytes.
    EXPECT_EQ(bodyOf(c.Output.substr(0, c.Replies[1].At)), "2 -");
  }
}

// Were trailer fields merged into the header, the handler would find X-Tag and answer "1 trailer".
TEST(Session, TrailerFieldsAreNotHeaderFields) {
  servedConnection c = serveBytes(
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-Tag: trailer\r\n\r\n",
      routes());
  ASSERT_EQ(c.Replies.size(), 1u);
  EXPECT_EQ(bodyOf(c.Output), "1 -");
}

// RFC 9112's framing rules where the parser is more lenient.
TEST(Session, FramingPerHTTP11) {
  const std::string chunkedEcho = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string next = "GET / HTTP/1.1\r\n\r\n";
  struct framingCase {
    const char* name;
    std::string input;
    std::size_t replies;
    const char* status;  // of the first reply
    // Kept apart from the status, since a request answered with 200 can still end the connection.
    bool closes;         // the first reply closes the connection
  };
  // The two HTTP/1.0 cases both ask for keep-alive and differ in framing: with Content-Length the
  // connection goes on, with chunked it is answered and then closed. Likewise a quoted extension
  // is accepted until it contains a bare LF.
  const framingCase cases[] = {
      {"obs-fold in a field", "GET / HTTP/1.1\r\nX-A: b\r\n c\r\n\r\n" + next, 1, "400", true},
      {"obs-fold with a tab", "GET / HTTP/1.1\r\nX-A: b\r\n\tc\r\nX-B: d\r\n\r\n" + next, 1, "400", true},
      {"obs-fold after an empty value", "GET / HTTP/1.1\r\nX-A:\r\n c\r\n\r\n" + next, 1, "400", true},
      {"folded Transfer-Encoding", "POST /echo HTTP/1.1\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n" + next, 1,
       "400", true},
      {"bare LF in a quoted chunk extension", chunkedEcho + "1;x=\"a\nb\"\r\na\r\n0\r\n\r\n" + next, 1, "400", true},
      {"bare LF in the last chunk's extension", chunkedEcho + "1\r\na\r\n0;x=\"a\nb\"\r\n\r\n" + next, 1, "400",
       true},
      {"a quoted extension without line breaks", chunkedEcho + "1;x=\"a;b\"\r\na\r\n0\r\n\r\n" + next, 2, "200",
       false},
      {"chunked in HTTP/1.0, keep-alive asked",
       "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n" + next,
       1, "200", true},
      {"chunked in HTTP/1.1", chunkedEcho + "1\r\na\r\n0\r\n\r\n" + next, 2, "200", false},
      {"Content-Length in HTTP/1.0, keep-alive asked",
       "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\na" + next, 2, "200", false},
  };
  for (const framingCase& fc : cases) {
    SCOPED_TRACE(fc.name);
    // Three bytes at a time splits line ends, chunk sizes and field names across reads, so a check
    // that looks at one read alone would miss a fold or a bare LF.
    for (std::size_t readSize : {std::size_t(65536), std::size_t(3)}) {
      servedConnection c = serveBytes(fc.input, routes(), readSize);
      ASSERT_EQ(c.Replies.size(), fc.replies);
      EXPECT_EQ(c.Output.substr(9, 3), fc.status);
      // Cut to the first reply, or a close announced by the second would be counted as the
      // first's. Starting at 0 works because nothing is written before it in these cases.
      const std::string first = c.Output.substr(0, c.Replies[0].Size);
      EXPECT_EQ(first.find("\r\nConnection: close\r\n") != std::string::npos, fc.closes);
    }
  }
}

// Beyond a small allowance a request's buffers come from the budget shared by
// all connections; past it the answer is 503 and the connection closes.
TEST(Session, RequestsWithinTheSharedBudget) {
  // The header block comes out slightly larger than `bytes`, so passing exactly kFreeRequestBytes
  // already exceeds the allowance.
  const auto withHeader = [](std::size_t bytes) {
    return "GET / HTTP/1.1\r\nX: " + std::string(bytes, 'x') + "\r\n\r\nGET / HTTP/1.1\r\n\r\n";
  };
  struct budgetCase {
    const char* name;
    std::size_t budget;
    std::string input;
    std::size_t replies;
    const char* status;
  };
  // A request can cost more budget than its own size: a 200 KiB field is refused with 256 KiB and
  // served with 1 MiB. In the last case the 100 bytes held back leave room for the 23 bytes around
  // the field's value.
  const budgetCase cases[] = {
      {"a small request needs none", 0, "GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n", 2, "200"},
      {"a header block within the allowance", 0, withHeader(kFreeRequestBytes / 4), 2, "200"},
      {"past the allowance, no budget", 0, withHeader(kFreeRequestBytes), 1, "503"},
      {"within the budget", 1 << 20, withHeader(200 << 10), 2, "200"},
      {"past the budget", 256 << 10, withHeader(200 << 10), 1, "503"},
      {"a long request line past it", 64 << 10, "GET /" + std::string(100 << 10, 'a') + " HTTP/1.1\r\n\r\n", 1,
       "503"},
      {"the whole header limit", kRequestBudget, withHeader(kHeaderLimit - 100), 2, "200"},
  };
  for (const budgetCase& bc : cases) {
    SCOPED_TRACE(bc.name);
    for (std::size_t readSize : {std::size_t(65536), std::size_t(1000)}) {
      servedConnection c = serveBytes(bc.input, routes(), readSize, bc.budget);
      ASSERT_EQ(c.Replies.size(), bc.replies);
      EXPECT_EQ(c.Output.substr(9, 3), bc.status);
      // Compared as a string_view because == on the plain pointers would compare addresses, not
      // text.
      if (std::string_view(bc.status) == "503") {
        EXPECT_EQ(statusLine(c.Output), "HTTP/1.1 503 Service Unavailable");
        EXPECT_EQ(bodyOf(c.Output), "server busy\n");
        EXPECT_NE(c.Output.find("\r\nConnection: close\r\n"), std::string::npos);
      }
    }
  }
}

// The budget is shared: what one grant holds, another cannot take, until given back.
TEST(RequestBudget, SharedAndGivenBack) {
  requestBudget budget(256 << 10);
  // Both grants are declared after the budget they draw on, so they are destroyed before it.
  requestGrant a(budget);
  requestGrant b(budget);
  EXPECT_TRUE(a.allowBuffer(kFreeRequestBytes));
  EXPECT_EQ(budget.used(), 0u);
  // Three steps make 192 KiB, too little for 200, so a fourth is taken and the budget is used up.
  EXPECT_TRUE(a.allowText(200 << 10));
  EXPECT_EQ(budget.used(), 256u << 10);  // in steps of 64 KiB
  // One byte past the allowance needs a whole step and none is left. The refusal does not cost b
  // its free allowance, as the next call shows.
  EXPECT_FALSE(b.allowText(kFreeRequestBytes + 1));
  EXPECT_TRUE(b.allowText(kFreeRequestBytes));
  a.reset();
  EXPECT_EQ(budget.used(), 0u);
  // The request refused above now succeeds, and its single extra byte is charged as a full 64 KiB
  // step.
  EXPECT_TRUE(b.allowText(kFreeRequestBytes + 1));
  EXPECT_EQ(budget.used(), 64u << 10);
}

}  // namespace
}  // namespace noctwake
