#include "http/session.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/buffer_pool.h"
#include "http/request_reader.h"

namespace noctwake {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using errorCode = beast::error_code;

constexpr std::uint64_t kDrainLimit = 1 << 20;   // unread body discarded to keep a connection
constexpr std::size_t kLingerLimit = 1 << 20;    // discarded before closing after an error
// An idle connection's own bytes for the start of its next request.
constexpr std::size_t kFirstRead = 128;

//------------------------------------------------------------------------------
// The reply's head

// The Date header's value, rebuilt at most once a second per thread.
std::string_view httpDate() {
  thread_local std::time_t last = -1;
  thread_local char text[40];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return {text, len};
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Fills head with the reply's status line and header block; returns the body
// to send after it (none for HEAD, 1xx, 204 and 304).
std::string_view writeHead(pooledString& head, const reply& r, int version, bool closeAfter, bool isHead) {
  unsigned status = r.Status;
  bool hasBody = status >= 200 && status != 204 && status != 304;
  std::string_view body = hasBody ? r.body() : std::string_view();

  head.clear();
  head.reserve(kBlockSize - 1);
  char digits[24];
  head += "HTTP/1.1 ";
  head.append(digits, std::to_chars(digits, digits + sizeof digits, status).ptr);
  head += ' ';
  head += http::obsolete_reason(static_cast<http::status>(status));
  head += "\r\nDate: ";
  head += httpDate();
  if (!r.ContentType.empty()) {
    head += "\r\nContent-Type: ";
    head += r.ContentType;
  }
  if (r.NoSniff) head += "\r\nX-Content-Type-Options: nosniff";
  if (!r.Location.empty()) {
    head += "\r\nLocation: ";
    head += r.Location;
  }
  if (hasBody) {
    head += "\r\nContent-Length: ";
    head.append(digits, std::to_chars(digits, digits + sizeof digits, body.size()).ptr);
  }
  if (closeAfter) {
    head += "\r\nConnection: close";
  } else if (version == 10) {
    head += "\r\nConnection: keep-alive";
  }
  head += "\r\n\r\n";
  return isHead ? std::string_view() : body;
}

// A reply whose body is a constant (the page) goes out as one buffer made
// ahead, head and body together, rebuilt when the Date changes: serving it
// is one send of ready bytes. The common case only: HTTP/1.1, kept open, not
// HEAD, no redirect.
struct preparedReply {
  const char* Body = nullptr;
  std::size_t Size = 0;
  std::string_view Type;
  bool NoSniff = false;
  unsigned Status = 0;
  std::time_t Second = -1;
  std::shared_ptr<const std::string> Bytes;
};

bool preparable(const reply& r, int version, bool closeAfter, bool isHead) {
  return r.Body.empty() && !r.StaticBody.empty() && r.Status == 200 && r.Location.empty() && version == 11 &&
         !closeAfter && !isHead;
}

// The reply's bytes, shared with the sends still under way when the next
// second makes new ones.
std::shared_ptr<const std::string> prepared(const reply& r) {
  thread_local preparedReply last;
  const std::time_t now = std::time(nullptr);
  if (last.Bytes && last.Second == now && last.Body == r.StaticBody.data() && last.Size == r.StaticBody.size() &&
      last.Type.data() == r.ContentType.data() && last.Type.size() == r.ContentType.size() &&
      last.NoSniff == r.NoSniff && last.Status == r.Status) {
    return last.Bytes;
  }
  pooledString head;
  std::string_view body = writeHead(head, r, 11, false, false);
  auto bytes = std::make_shared<std::string>();
  bytes->reserve(head.size() + body.size());
  bytes->append(head.data(), head.size());
  bytes->append(body);
  last = {r.StaticBody.data(), r.StaticBody.size(), r.ContentType, r.NoSniff, r.Status, now, std::move(bytes)};
  return last.Bytes;
}

// The server's own answer when reading a request fails; false when there is
// none to give (the client left, the connection failed).
bool writeReadError(reply& r, const requestReader& parser, const errorCode& ec) {
  if (parser.unsupportedCoding()) {
    r.Status = 501;
    r.ContentType = "text/plain; charset=utf-8";
    r.StaticBody = "Unsupported transfer encoding";
    return true;
  }
  if (ec == http::error::header_limit) {
    writePlainError(r, "request header fields too large", 431);
    return true;
  }
  if (isParseError(ec)) {
    writePlainError(r, "bad request", 400);
    return true;
  }
  return false;
}

//------------------------------------------------------------------------------
// The connection

class session : public std::enable_shared_from_this<session> {
 public:
  session(tcpSocket socket, const routeTable& routes, hostQueue& host)
      : socket_(std::move(socket)), routes_(routes), host_(host) {}

  void start() { idle(); }

 private:
  // Between requests the connection holds no buffers, only the socket and
  // kFirstRead bytes of its own. Reading into those at once, rather than
  // waiting for readiness and then reading, spares the reactor a re-arm
  // (epoll_ctl) per request; a short request then needs no other read.
  void idle() {
    releaseRequest();
    sending_.reset();
    if (buffer_.size() > 0) {  // a pipelined request is already here
      doRead();
      return;
    }
    buffer_.shrink_to_fit();
    pooledString().swap(head_);
    pooledString().swap(text_);
    std::string().swap(body_);
    std::string().swap(path_);
    socket_.async_read_some(net::buffer(first_),
                            [self = shared_from_this()](errorCode ec, std::size_t n) { self->onFirstBytes(ec, n); });
  }

  void releaseRequest() {
    parser_.reset();
    reply_ = reply{};
    req_ = request{};
    body_.clear();
    closeAfter_ = false;
    expectContinue_ = false;
    isHead_ = false;
    version_ = 11;
  }

  void onFirstBytes(errorCode ec, std::size_t n) {
    if (ec) return;
    buffer_.reserve(kBlockSize);
    buffer_.commit(net::buffer_copy(buffer_.prepare(n), net::buffer(first_.data(), n)));
    doRead();
  }

  void doRead() {
    limitForHeader(buffer_);
    if (buffer_.capacity() == 0) buffer_.reserve(kBlockSize);
    text_.reserve(kBlockSize - 1);
    parser_.emplace(text_, body_);
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](errorCode ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(errorCode ec) {
    if (ec) return failRead(ec);
    limitForBody(buffer_);

    version_ = parser_->version();
    if (version_ != 10 && version_ != 11) return fail(505, "HTTP version not supported");
    req_.Method = parser_->method();
    req_.Target = parser_->target();
    req_.HeaderLookup = requestReader::lookup;
    req_.HeaderCtx = &*parser_;
    isHead_ = req_.Method == "HEAD";
    expectContinue_ = version_ == 11 && parser_->expectContinue();

    if (serveRequest(routes_, req_, reply_, path_) == routed::BadRequest) closeAfter_ = true;

    if (!reply_.ReadBody) return afterBody();
    if (parser_->is_done()) return runReadBody();
    if (expectContinue_) return sendContinue();
    readBody();
  }

  void sendContinue() {
    net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this()](errorCode ec, std::size_t) {
                       if (ec) return;
                       self->readBody();
                     });
  }

  void readBody() {
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](errorCode ec, std::size_t) { self->onBody(ec); });
  }

  void onBody(errorCode ec) {
    if (ec) return failRead(ec);
    runReadBody();
  }

  void runReadBody() {
    req_.Body = body_;
    auto readBody = std::move(reply_.ReadBody);
    reply_.ReadBody = nullptr;
    readBody(reply_, req_);
    afterBody();
  }

  void afterBody() {
    if (!reply_.HostStep) return doWrite();
    // The host step runs off the I/O threads; the reply goes out after it.
    auto step = std::move(reply_.HostStep);
    reply_.HostStep = nullptr;
    host_.post([self = shared_from_this(), step = std::move(step)] {
      step(self->reply_);
      net::post(self->socket_.get_executor(), [self] { self->doWrite(); });
    });
  }

  // The server's own error replies; the connection closes after them.
  void fail(unsigned status, std::string_view message) {
    reply_ = reply{};
    writePlainError(reply_, message, status);
    sendFailure();
  }

  void failRead(errorCode ec) {
    reply_ = reply{};
    if (!writeReadError(reply_, *parser_, ec)) return;
    sendFailure();
  }

  void sendFailure() {
    closeAfter_ = true;
    isHead_ = false;
    doWrite();
  }

  bool bodyPending() const { return parser_ && !parser_->is_done(); }

  void doWrite() {
    // A client that waits for "100 Continue" may or may not send its body now.
    if (expectContinue_ && bodyPending()) closeAfter_ = true;
    if (!closeAfter_ && !parser_->keep_alive()) closeAfter_ = true;
    if (preparable(reply_, version_, closeAfter_, isHead_)) {
      sending_ = prepared(reply_);
      std::array<net::const_buffer, 1> whole{net::buffer(*sending_)};
      net::async_write(socket_, whole, [self = shared_from_this()](errorCode ec, std::size_t) { self->onWrite(ec); });
      return;
    }
    std::string_view body = writeHead(head_, reply_, version_, closeAfter_, isHead_);
    std::array<net::const_buffer, 2> buffers{net::buffer(head_.data(), head_.size()),
                                             net::buffer(body.data(), body.size())};
    net::async_write(socket_, buffers, [self = shared_from_this()](errorCode ec, std::size_t) { self->onWrite(ec); });
  }

  void onWrite(errorCode ec) {
    if (ec) return;
    if (closeAfter_) return linger();
    if (bodyPending()) {
      // The reply went out before an unread body; discard it to keep the connection.
      parser_->stopKeeping();
      drainFrom_ = parser_->bodySize();
      return drain();
    }
    idle();
  }

  void drain() {
    http::async_read_some(socket_, buffer_, *parser_,
                          [self = shared_from_this()](errorCode ec, std::size_t) { self->onDrain(ec); });
  }

  void onDrain(errorCode ec) {
    if (ec) return;
    if (parser_->is_done()) return idle();
    if (parser_->bodySize() - drainFrom_ > kDrainLimit) return;
    drain();
  }

  // Closing at once with unread input would reset the connection and could
  // destroy the reply in flight: close the sending side, then read until the
  // client closes.
  void linger() {
    errorCode ignored;
    socket_.shutdown(tcpSocket::shutdown_send, ignored);
    releaseRequest();
    buffer_.clear();
    buffer_.shrink_to_fit();
    lingered_ = 0;
    doLinger();
  }

  void doLinger() {
    socket_.async_read_some(buffer_.prepare(kBlockSize), [self = shared_from_this()](errorCode ec, std::size_t n) {
      if (ec) return;
      self->lingered_ += n;
      if (self->lingered_ > kLingerLimit) return;
      self->doLinger();
    });
  }

  tcpSocket socket_;
  const routeTable& routes_;
  hostQueue& host_;
  pooledBuffer buffer_;
  pooledString text_;  // method, target and fields of the request
  std::optional<requestReader> parser_;
  request req_;
  reply reply_;
  pooledString head_;
  std::shared_ptr<const std::string> sending_;  // a prepared reply being sent
  std::string body_;  // the kept body prefix
  std::string path_;  // the decoded path, when it had escapes
  std::uint64_t drainFrom_ = 0;
  std::size_t lingered_ = 0;
  int version_ = 11;
  bool closeAfter_ = false;
  bool expectContinue_ = false;
  bool isHead_ = false;
  std::array<char, kFirstRead> first_;
};

}  // namespace

void startSession(tcpSocket socket, const routeTable& routes, hostQueue& host) {
  std::make_shared<session>(std::move(socket), routes, host)->start();
}

//------------------------------------------------------------------------------
// The same steps on bytes in memory

namespace {

// serveBytes' client: at most `step` bytes per read, then the end of input.
class bytesStream {
 public:
  bytesStream(std::string_view input, std::size_t step) : rest_(input), step_(step > 0 ? step : 1) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, errorCode& ec) {
    ec = {};
    if (rest_.empty()) {
      ec = net::error::eof;
      return 0;
    }
    std::size_t n = net::buffer_copy(buffers, net::buffer(rest_.data(), std::min(rest_.size(), step_)));
    rest_.remove_prefix(n);
    return n;
  }

  // Beast's reads call only the form above; this one completes the concept.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    errorCode ec;
    return read_some(buffers, ec);
  }

 private:
  std::string_view rest_;
  std::size_t step_;
};

}  // namespace

// The session's steps in the same order, with blocking reads from the input.
servedConnection serveBytes(std::string_view input, const routeTable& routes, std::size_t readSize) {
  servedConnection out;
  bytesStream stream(input, readSize);
  pooledBuffer buffer;
  pooledString text;
  pooledString head;
  std::string body;
  std::string path;
  auto send = [&](const reply& r, int version, bool closeAfter, bool isHead) {
    std::string_view sent = writeHead(head, r, version, closeAfter, isHead);
    out.Replies.push_back({out.Output.size(), head.size() + sent.size(), isHead});
    out.Output.append(head);
    out.Output.append(sent);
  };
  auto fail = [&](unsigned status, std::string_view message) {
    reply r;
    writePlainError(r, message, status);
    send(r, 11, true, false);
    return std::move(out);
  };
  auto failRead = [&](const requestReader& parser, errorCode ec) {
    reply r;
    if (writeReadError(r, parser, ec)) send(r, 11, true, false);
    return std::move(out);
  };

  for (;;) {
    requestReader parser(text, body);
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    errorCode ec;
    limitForHeader(buffer);
    http::read_header(stream, buffer, parser, ec);
    if (ec) return failRead(parser, ec);
    limitForBody(buffer);

    int version = parser.version();
    if (version != 10 && version != 11) return fail(505, "HTTP version not supported");
    request req;
    reply rep;
    req.Method = parser.method();
    req.Target = parser.target();
    req.HeaderLookup = requestReader::lookup;
    req.HeaderCtx = &parser;
    bool isHead = req.Method == "HEAD";
    bool expectContinue = version == 11 && parser.expectContinue();
    bool closeAfter = serveRequest(routes, req, rep, path) == routed::BadRequest;

    if (rep.ReadBody) {
      if (!parser.is_done()) {
        if (expectContinue) out.Output.append(kContinue);
        http::read(stream, buffer, parser, ec);
        if (ec) return failRead(parser, ec);
      }
      req.Body = body;
      auto readBody = std::move(rep.ReadBody);
      rep.ReadBody = nullptr;
      readBody(rep, req);
    }
    if (rep.HostStep) {
      auto step = std::move(rep.HostStep);
      rep.HostStep = nullptr;
      step(rep);
    }

    bool pending = !parser.is_done();
    if (expectContinue && pending) closeAfter = true;
    if (!closeAfter && !parser.keep_alive()) closeAfter = true;
    send(rep, version, closeAfter, isHead);
    if (closeAfter) return out;  // what follows is only lingered over
    if (pending) {
      parser.stopKeeping();
      std::uint64_t from = parser.bodySize();
      while (!parser.is_done()) {
        http::read_some(stream, buffer, parser, ec);
        if (ec || parser.bodySize() - from > kDrainLimit) return out;
      }
    }
  }
}

}  // namespace noctwake
