#include "http/session.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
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
#include "http/http_date.h"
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
  thread_local char text[kHttpDateSize];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    len = formatHttpDate(now, text);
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
  if (!r.ContentEncoding.empty()) {
    head += "\r\nContent-Encoding: ";
    head += r.ContentEncoding;
  }
  if (!r.Vary.empty()) {
    head += "\r\nVary: ";
    head += r.Vary;
  }
  if (r.NoSniff) head += "\r\nX-Content-Type-Options: nosniff";
  if (!r.Location.empty()) {
    head += "\r\nLocation: ";
    head += r.Location;
  }
  if (!r.Headers.empty()) {
    head += "\r\n";
    head.append(r.Headers.data(), r.Headers.size() - 2);  // its last line's end is the block's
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
  std::string_view Encoding;
  std::string_view Vary;
  bool NoSniff = false;
  unsigned Status = 0;
  std::time_t Second = -1;
  std::shared_ptr<const std::string> Bytes;
};

bool preparable(const reply& r, int version, bool closeAfter, bool isHead) {
  return r.Body.empty() && !r.StaticBody.empty() && r.Status == 200 && r.Location.empty() && r.Headers.empty() &&
         version == 11 && !closeAfter && !isHead;
}

// Whether a prepared reply is the one for r; the texts are in static
// storage, so the same address is the same text.
bool same(std::string_view a, std::string_view b) { return a.data() == b.data() && a.size() == b.size(); }

bool preparedFor(const preparedReply& p, const reply& r) {
  return p.Bytes && same({p.Body, p.Size}, r.StaticBody) && same(p.Type, r.ContentType) &&
         same(p.Encoding, r.ContentEncoding) && same(p.Vary, r.Vary) && p.NoSniff == r.NoSniff &&
         p.Status == r.Status;
}

// The reply's bytes, shared with the sends still under way when the next
// second makes new ones. A few kept, for the page plain and compressed.
std::shared_ptr<const std::string> prepared(const reply& r) {
  thread_local std::array<preparedReply, 3> kept;
  thread_local std::size_t oldest = 0;
  const std::time_t now = std::time(nullptr);
  preparedReply* slot = nullptr;
  for (preparedReply& p : kept) {
    if (preparedFor(p, r)) slot = &p;
  }
  if (slot != nullptr && slot->Second == now) return slot->Bytes;
  if (slot == nullptr) {
    slot = &kept[oldest];
    oldest = (oldest + 1) % kept.size();
  }
  pooledString head;
  std::string_view body = writeHead(head, r, 11, false, false);
  auto bytes = std::make_shared<std::string>();
  bytes->reserve(head.size() + body.size());
  bytes->append(head.data(), head.size());
  bytes->append(body);
  *slot = {r.StaticBody.data(), r.StaticBody.size(), r.ContentType, r.ContentEncoding, r.Vary, r.NoSniff,
           r.Status, now, std::move(bytes)};
  return slot->Bytes;
}

// The server's own answer when reading a request fails; false when there is
// none to give (the client left, the connection failed).
bool writeReadError(reply& r, const requestReader& parser, const errorCode& ec) {
  if (parser.overBudget()) {
    writePlainError(r, "server busy", 503);
    return true;
  }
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

// RFC 9112: a Transfer-Encoding in HTTP/1.0 makes the framing suspect, so
// the connection closes after the reply.
bool framingSuspect(const requestReader& parser) { return parser.version() == 10 && parser.chunked(); }

// What a read step parses toward.
enum class readGoal { header, body, drain };

// Parses the buffered bytes toward the goal. Returns true when it is reached
// or ec holds an error; false when more bytes are needed.
bool parseBuffered(requestReader& parser, pooledBuffer& buffer, readGoal goal, std::uint64_t drainFrom,
                   errorCode& ec) {
  ec = {};
  while (buffer.size() > 0) {
    const std::size_t used = parser.feed(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more) {
      ec = {};
      return false;
    }
    if (ec) return true;
    if (goal == readGoal::header ? parser.is_header_done() : parser.is_done()) return true;
    if (goal == readGoal::drain && parser.bodySize() - drainFrom > kDrainLimit) return true;
    if (used == 0) return false;
  }
  return goal == readGoal::header ? parser.is_header_done() : parser.is_done();
}

// Makes room in the buffer for the next read: within what it holds, or grown
// (doubling) up to the phase's limit and within the connection's grant.
// Returns the bytes to read, or 0 with ec set.
std::size_t roomToRead(requestReader& parser, pooledBuffer& buffer, requestGrant& grant, errorCode& ec) {
  const std::size_t size = buffer.size();
  std::size_t room = buffer.capacity() - size;
  if (room < 512) {
    const std::size_t limit = buffer.max_size();
    const std::size_t grown = std::min(limit, std::max({2 * buffer.capacity(), size + 512, kBlockSize}));
    if (grown <= size) {
      ec = http::error::buffer_overflow;
      return 0;
    }
    if (!grant.allowBuffer(grown)) {
      parser.setOverBudget();
      ec = http::error::buffer_overflow;
      return 0;
    }
    buffer.reserve(grown);
    room = buffer.capacity() - size;
  }
  return std::min<std::size_t>(room, 65536);
}

//------------------------------------------------------------------------------
// The connection

class session : public std::enable_shared_from_this<session> {
 public:
  session(tcpSocket socket, const routeTable& routes, hostQueue& host, const connectionLimits& limits,
          std::shared_ptr<void> place)
      : socket_(std::move(socket)),
        routes_(routes),
        host_(host),
        limits_(limits),
        place_(std::move(place)),
        timer_(socket_.get_executor()),
        grant_(serverRequestBudget()) {}

  void start() {
    // The first request's header block has its own limit from the start.
    setDeadline(limits_.Header);
    armTimer(limits_.Header);
    idle();
  }

 private:
  using clock = std::chrono::steady_clock;

  // One timer per connection, not one per step: the steps move the deadline
  // (a store), and the timer, when it fires, waits on for a moved deadline
  // or ends the connection. It holds the session weakly, so a connection
  // that ends goes at once, taking the timer with it.
  void setDeadline(clock::duration d) {
    deadline_.store((clock::now() + d).time_since_epoch().count(), std::memory_order_relaxed);
  }
  void noDeadline() { deadline_.store(clock::duration::max().count(), std::memory_order_relaxed); }

  void armTimer(clock::duration d) {
    timer_.expires_after(d);
    timer_.async_wait([weak = weak_from_this()](errorCode ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->onTimer();
    });
  }

  // Runs beside the session's own steps, possibly on another thread: it
  // touches only the timer, the atomic deadline and the descriptor, which
  // stays open while the session lives. Shutting the socket down ends the
  // step under way through its own completion, as the client leaving would.
  void onTimer() {
    const auto at = deadline_.load(std::memory_order_relaxed);
    const auto now = clock::now().time_since_epoch().count();
    if (at == clock::duration::max().count()) return armTimer(limits_.Idle);  // a host step runs
    if (now < at) return armTimer(clock::duration(at - now));
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
  }

  // Between requests the connection holds no buffers, only the socket and
  // kFirstRead bytes of its own. Reading into those at once, rather than
  // waiting for readiness and then reading, spares the reactor a re-arm
  // (epoll_ctl) per request; a short request then needs no other read.
  void idle() {
    releaseRequest();
    sending_.reset();
    if (buffer_.size() > 0) {  // a pipelined request is already here
      setDeadline(limits_.Header);
      doRead();
      return;
    }
    buffer_.shrink_to_fit();
    pooledString().swap(head_);
    pooledString().swap(text_);
    std::string().swap(body_);
    std::string().swap(path_);
    grant_.reset();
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
    setDeadline(limits_.Header);
    buffer_.reserve(kBlockSize);
    buffer_.commit(net::buffer_copy(buffer_.prepare(n), net::buffer(first_.data(), n)));
    doRead();
  }

  void doRead() {
    limitForHeader(buffer_);
    if (buffer_.capacity() == 0) buffer_.reserve(kBlockSize);
    text_.reserve(kBlockSize - 1);
    parser_.emplace(text_, body_, &grant_);
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    readToward(readGoal::header);
  }

  // Beast's read loop, with the header's fold check and the budget: parse
  // what is buffered, read more while the goal is not reached.
  void readToward(readGoal goal) {
    goal_ = goal;
    errorCode ec;
    if (parseBuffered(*parser_, buffer_, goal, drainFrom_, ec)) return onRead(ec);
    const std::size_t n = roomToRead(*parser_, buffer_, grant_, ec);
    if (n == 0) return onRead(ec);
    socket_.async_read_some(buffer_.prepare(n), [self = shared_from_this()](errorCode failed, std::size_t got) {
      self->onBytes(failed, got);
    });
  }

  void onBytes(errorCode ec, std::size_t n) {
    buffer_.commit(n);
    if (ec == net::error::eof) {
      if (!parser_->got_some()) return onRead(http::error::end_of_stream);
      errorCode end;
      parser_->put_eof(end);
      return onRead(end);
    }
    if (ec) return onRead(ec);
    readToward(goal_);
  }

  void onRead(errorCode ec) {
    switch (goal_) {
      case readGoal::header: return onHeader(ec);
      case readGoal::body: return onBody(ec);
      case readGoal::drain: return onDrain(ec);
    }
  }

  void onHeader(errorCode ec) {
    if (ec) return failRead(ec);
    limitForBody(buffer_);
    setDeadline(limits_.Body);

    version_ = parser_->version();
    if (version_ != 10 && version_ != 11) return fail(505, "HTTP version not supported");
    req_.Method = parser_->method();
    req_.Target = parser_->target();
    req_.HeaderLookup = requestReader::lookup;
    req_.HeaderCtx = &*parser_;
    req_.PeerLookup = peerOf;
    req_.PeerCtx = this;
    isHead_ = req_.Method == "HEAD";
    expectContinue_ = version_ == 11 && parser_->expectContinue();

    if (serveRequest(routes_, req_, reply_, path_) == routed::BadRequest) closeAfter_ = true;
    if (framingSuspect(*parser_)) closeAfter_ = true;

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

  void readBody() { readToward(readGoal::body); }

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
    // Its programs have time limits of their own.
    noDeadline();
    auto step = std::move(reply_.HostStep);
    reply_.HostStep = nullptr;
    // The reference moves on to the I/O thread with the reply, so the
    // connection (its socket belongs to the I/O thread's reactor) is never
    // destroyed on the host thread.
    host_.post([self = shared_from_this(), step = std::move(step)]() mutable {
      step(self->reply_);
      auto executor = self->socket_.get_executor();
      net::post(executor, [self = std::move(self)] { self->doWrite(); });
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

  // Only the requests that ask pay for the system call.
  static std::string_view peerOf(const void* ctx) {
    auto* self = const_cast<session*>(static_cast<const session*>(ctx));
    if (!self->peerKnown_) {
      self->peerKnown_ = true;
      errorCode ec;
      const auto remote = self->socket_.remote_endpoint(ec);
      if (!ec) {
        auto address = remote.address();
        if (address.is_v6() && address.to_v6().is_v4_mapped()) {
          address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
        }
        self->peer_ = address.to_string();
      }
    }
    return self->peer_;
  }

  void doWrite() {
    setDeadline(limits_.Write);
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
      setDeadline(limits_.Body);
      parser_->stopKeeping();
      drainFrom_ = parser_->bodySize();
      return readToward(readGoal::drain);
    }
    setDeadline(limits_.Idle);
    idle();
  }

  void onDrain(errorCode ec) {
    if (!ec && parser_->is_done()) {
      setDeadline(limits_.Idle);
      return idle();
    }
    // The client left or failed: nothing to save. Else (a malformed body,
    // past the limit) the reply is out and unread bytes follow it.
    if (ec && !isParseError(ec) && !parser_->overBudget()) return;
    linger();
  }

  // Closing at once with unread input would reset the connection and could
  // destroy the reply in flight: close the sending side, then read until the
  // client closes.
  void linger() {
    setDeadline(limits_.Linger);
    errorCode ignored;
    socket_.shutdown(tcpSocket::shutdown_send, ignored);
    releaseRequest();
    buffer_.clear();
    buffer_.shrink_to_fit();
    pooledString().swap(text_);
    grant_.reset();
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
  const connectionLimits& limits_;
  std::shared_ptr<void> place_;  // the connection's place under the server's cap
  net::basic_waitable_timer<clock, net::wait_traits<clock>, ioExecutor> timer_;
  std::atomic<clock::rep> deadline_{0};
  requestGrant grant_;
  pooledBuffer buffer_;
  pooledString text_;  // method, target and fields of the request
  std::optional<requestReader> parser_;
  request req_;
  reply reply_;
  pooledString head_;
  std::shared_ptr<const std::string> sending_;  // a prepared reply being sent
  std::string body_;  // the kept body prefix
  std::string path_;  // the decoded path, when it had escapes
  std::string peer_;  // the client's address, once asked for
  bool peerKnown_ = false;
  std::uint64_t drainFrom_ = 0;
  std::size_t lingered_ = 0;
  int version_ = 11;
  readGoal goal_ = readGoal::header;
  bool closeAfter_ = false;
  bool expectContinue_ = false;
  bool isHead_ = false;
  std::array<char, kFirstRead> first_;
};

}  // namespace

void startSession(tcpSocket socket, const routeTable& routes, hostQueue& host, const connectionLimits& limits,
                  std::shared_ptr<void> place) {
  std::make_shared<session>(std::move(socket), routes, host, limits, std::move(place))->start();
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

// Reads from the stream and parses toward the goal, as the session does.
errorCode readSync(bytesStream& stream, requestReader& parser, pooledBuffer& buffer, requestGrant& grant,
                   readGoal goal, std::uint64_t drainFrom) {
  for (;;) {
    errorCode ec;
    if (parseBuffered(parser, buffer, goal, drainFrom, ec)) return ec;
    const std::size_t n = roomToRead(parser, buffer, grant, ec);
    if (n == 0) return ec;
    const std::size_t got = stream.read_some(buffer.prepare(n), ec);
    buffer.commit(got);
    if (ec == net::error::eof) {
      if (!parser.got_some()) return http::error::end_of_stream;
      errorCode end;
      parser.put_eof(end);
      return end;
    }
    if (ec) return ec;
  }
}

}  // namespace

// The session's steps in the same order, with blocking reads from the input.
servedConnection serveBytes(std::string_view input, const routeTable& routes, std::size_t readSize,
                            std::size_t budgetBytes) {
  servedConnection out;
  bytesStream stream(input, readSize);
  requestBudget budget(budgetBytes);
  requestGrant grant(budget);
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
    requestReader parser(text, body, &grant);
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    limitForHeader(buffer);
    if (errorCode ec = readSync(stream, parser, buffer, grant, readGoal::header, 0)) return failRead(parser, ec);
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
    if (framingSuspect(parser)) closeAfter = true;

    if (rep.ReadBody) {
      if (!parser.is_done()) {
        if (expectContinue) out.Output.append(kContinue);
        if (errorCode ec = readSync(stream, parser, buffer, grant, readGoal::body, 0)) return failRead(parser, ec);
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
      const std::uint64_t from = parser.bodySize();
      errorCode ec = readSync(stream, parser, buffer, grant, readGoal::drain, from);
      if (ec || !parser.is_done()) return out;
    }
    // Between requests the connection holds nothing beyond what is buffered.
    if (buffer.size() == 0) {
      buffer.shrink_to_fit();
      pooledString().swap(text);
      grant.reset();
    }
  }
}

}  // namespace noctwake
