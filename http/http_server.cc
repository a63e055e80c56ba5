#include "http/http_server.h"

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace noctwake {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using errorCode = beast::error_code;

// The io_context's own executor rather than the type-erased default: every
// asynchronous step would otherwise copy and destroy an any_io_executor.
using executor = net::io_context::executor_type;
using tcpSocket = net::basic_stream_socket<tcp, executor>;
using tcpAcceptor = net::basic_socket_acceptor<tcp, executor>;
using retryTimer = net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>, executor>;

constexpr std::uint32_t kHeaderLimit = 1 << 20;  // larger header blocks get 431
constexpr std::uint64_t kDrainLimit = 1 << 20;   // unread body discarded to keep a connection
constexpr std::size_t kLingerLimit = 1 << 20;    // discarded before closing after an error
constexpr int kAcceptBatch = 32;
constexpr auto kAcceptRetry = std::chrono::milliseconds(10);

// Request-sized memory comes in blocks from a per-thread cache, so that a
// keep-alive connection can hand its buffers back while idle and take them
// again for the next request without going to malloc.
constexpr std::size_t kBlockSize = 2048;
constexpr std::size_t kCachedBlocks = 256;
// An idle connection's own bytes for the start of its next request.
constexpr std::size_t kFirstRead = 128;

struct blockCache {
  std::vector<void*> Free;
  blockCache() { Free.reserve(kCachedBlocks); }
  ~blockCache() {
    for (void* p : Free) ::operator delete(p);
  }
  blockCache(const blockCache&) = delete;
  blockCache& operator=(const blockCache&) = delete;
};

thread_local blockCache tBlocks;

void* takeBlock() {
  std::vector<void*>& free = tBlocks.Free;
  if (free.empty()) return ::operator new(kBlockSize);
  void* p = free.back();
  free.pop_back();
  return p;
}

void giveBlock(void* p) {
  std::vector<void*>& free = tBlocks.Free;
  if (free.size() < kCachedBlocks) {
    free.push_back(p);
    return;
  }
  ::operator delete(p);
}

// Small allocations take a whole block from the cache; larger ones go to
// operator new.
template <class T>
struct pooledAllocator {
  using value_type = T;
  pooledAllocator() = default;
  template <class U>
  pooledAllocator(const pooledAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    std::size_t bytes = n * sizeof(T);
    return static_cast<T*>(bytes <= kBlockSize ? takeBlock() : ::operator new(bytes));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) <= kBlockSize) {
      giveBlock(p);
    } else {
      ::operator delete(p);
    }
  }
  friend bool operator==(const pooledAllocator&, const pooledAllocator&) { return true; }
};

using pooledBuffer = beast::basic_flat_buffer<pooledAllocator<char>>;
using pooledString = std::basic_string<char, std::char_traits<char>, pooledAllocator<char>>;

// Reads one request. The method, target and header fields are copied into
// the session's text storage, since the read buffer moves on while a handler
// may still wait for the body; of the body only the first kBodyKeep bytes
// are kept. Beast's own message parser is not used: its field storage limits
// one value to 64 KiB and throws beyond that.
class requestReader final : public http::basic_parser<true> {
 public:
  requestReader(pooledString& text, std::string& body) : text_(text), body_(body) {
    text_.clear();
    body_.clear();
  }

  std::string_view method() const { return std::string_view(text_).substr(0, methodLen_); }
  std::string_view target() const { return std::string_view(text_).substr(methodLen_, targetLen_); }
  int version() const { return version_; }
  bool expectContinue() const { return expectContinue_; }
  std::uint64_t bodySize() const { return bodySize_; }
  // From now on the body is only counted.
  void stopKeeping() { keep_ = false; }

  // The first value of a field, by case-insensitive name.
  std::optional<std::string_view> field(std::string_view name) const {
    std::string_view rest = std::string_view(text_).substr(methodLen_ + targetLen_);
    while (rest.size() >= 2 * sizeof(std::uint32_t)) {
      std::uint32_t nameLen;
      std::uint32_t valueLen;
      std::memcpy(&nameLen, rest.data(), sizeof nameLen);
      std::memcpy(&valueLen, rest.data() + sizeof nameLen, sizeof valueLen);
      rest.remove_prefix(2 * sizeof(std::uint32_t));
      if (beast::iequals(rest.substr(0, nameLen), name)) return rest.substr(nameLen, valueLen);
      rest.remove_prefix(nameLen + valueLen);
    }
    return std::nullopt;
  }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       errorCode&) override {
    text_.append(method);
    text_.append(target);
    methodLen_ = method.size();
    targetLen_ = target.size();
    version_ = version;
  }

  void on_response_impl(int, beast::string_view, int, errorCode& ec) override { ec = http::error::bad_version; }

  void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value, errorCode&) override {
    // Lengths fit: the whole header block is limited to kHeaderLimit.
    const std::uint32_t lens[2] = {static_cast<std::uint32_t>(nameText.size()),
                                   static_cast<std::uint32_t>(value.size())};
    text_.append(reinterpret_cast<const char*>(lens), sizeof lens);
    text_.append(nameText);
    text_.append(value);
    if (name == http::field::expect && beast::iequals(value, "100-continue")) expectContinue_ = true;
  }

  void on_header_impl(errorCode&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, errorCode&) override {}
  std::size_t on_body_impl(beast::string_view data, errorCode&) override { return keep(data); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, errorCode&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, errorCode&) override { return keep(data); }
  void on_finish_impl(errorCode&) override {}

  std::size_t keep(std::string_view data) {
    if (keep_ && body_.size() < kBodyKeep) body_.append(data.substr(0, kBodyKeep - body_.size()));
    bodySize_ += data.size();
    return data.size();
  }

  pooledString& text_;
  std::string& body_;
  std::size_t methodLen_ = 0;
  std::size_t targetLen_ = 0;
  int version_ = 11;
  bool expectContinue_ = false;
  bool keep_ = true;
  std::uint64_t bodySize_ = 0;
};

std::optional<std::string_view> lookupHeader(const void* ctx, std::string_view name) {
  return static_cast<const requestReader*>(ctx)->field(name);
}

bool isParseError(const errorCode& ec) {
  static const auto& category = http::make_error_code(http::error::bad_method).category();
  return ec.category() == category && ec != http::error::end_of_stream && ec != http::error::partial_message;
}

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

// One connection: read a request, route it, send the reply, and again.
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
    if (buffer_.capacity() == 0) buffer_.reserve(kBlockSize);
    text_.reserve(kBlockSize - 1);
    parser_.emplace(text_, body_);
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](errorCode ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(errorCode ec) {
    if (ec == http::error::header_limit) return fail(431, "request header fields too large");
    if (isParseError(ec)) return fail(400, "bad request");
    if (ec) return;

    version_ = parser_->version();
    if (version_ != 10 && version_ != 11) return fail(505, "HTTP version not supported");
    req_.Method = parser_->method();
    req_.Target = parser_->target();
    req_.HeaderLookup = lookupHeader;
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
    if (isParseError(ec)) return fail(400, "bad request");
    if (ec) return;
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
    closeAfter_ = true;
    isHead_ = false;
    doWrite();
  }

  bool bodyPending() const { return parser_ && !parser_->is_done(); }

  void doWrite() {
    // A client that waits for "100 Continue" may or may not send its body now.
    if (expectContinue_ && bodyPending()) closeAfter_ = true;
    if (!closeAfter_ && !parser_->keep_alive()) closeAfter_ = true;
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

bool transientAcceptError(int e) {
  switch (e) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// Errors that belong to one incoming connection, not to the listener.
bool connectionAcceptError(int e) {
  switch (e) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
      return true;
    default:
      return false;
  }
}

// Accepts connections (close-on-exec, no Nagle) and starts a session for each.
class listener : public std::enable_shared_from_this<listener> {
 public:
  listener(tcpAcceptor acceptor, tcp protocol, std::string where, const routeTable& routes, hostQueue& host,
           std::function<void(error)> stop)
      : acceptor_(std::move(acceptor)),
        protocol_(protocol),
        retry_(acceptor_.get_executor()),
        where_(std::move(where)),
        routes_(routes),
        host_(host),
        stop_(std::move(stop)) {}

  void start() { waitAccept(); }

 private:
  void waitAccept() {
    acceptor_.async_wait(tcpAcceptor::wait_read, [self = shared_from_this()](errorCode ec) { self->onReady(ec); });
  }

  void onReady(errorCode ec) {
    if (ec) return stop_(newError(where_ + "accept4: " + errnoText(ec.value())));
    for (int i = 0; i < kAcceptBatch; ++i) {
      int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        startSession(fd);
        continue;
      }
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) break;
      if (connectionAcceptError(e)) continue;
      if (transientAcceptError(e)) {
        retry_.expires_after(kAcceptRetry);
        retry_.async_wait([self = shared_from_this()](errorCode) { self->waitAccept(); });
        return;
      }
      return stop_(newError(where_ + "accept4: " + errnoText(e)));
    }
    waitAccept();
  }

  void startSession(int fd) {
    tcpSocket socket(acceptor_.get_executor());
    errorCode ec;
    socket.assign(protocol_, fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    std::make_shared<session>(std::move(socket), routes_, host_)->start();
  }

  tcpAcceptor acceptor_;
  tcp protocol_;
  retryTimer retry_;
  std::string where_;
  const routeTable& routes_;
  hostQueue& host_;
  std::function<void(error)> stop_;
};

// A TCP socket bound to the port on the wildcard address of the family, or -1
// and errno with the failed step in op.
int bindWildcard(int family, std::uint16_t port, const char*& op) {
  op = "socket";
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return -1;
  int on = 1;
  int off = 0;
  op = "setsockopt";
  if ((family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) ||
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  op = "bind";
  int rc;
  if (family == AF_INET6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// The listening socket: one dual-stack socket on "::", or "0.0.0.0" where
// the machine has no IPv6. Opened close-on-exec so that no outside program
// the service starts inherits it.
error openListener(tcpAcceptor& acceptor, std::uint16_t port, bool& v6) {
  std::string where = "listen tcp :" + std::to_string(port) + ": ";
  const char* op = "";
  v6 = true;
  int fd = bindWildcard(AF_INET6, port, op);
  if (fd < 0 && ((op == std::string_view("socket") && errno == EAFNOSUPPORT) ||
                 (op == std::string_view("bind") && errno == EADDRNOTAVAIL))) {
    v6 = false;
    fd = bindWildcard(AF_INET, port, op);
  }
  if (fd < 0) return newError(where + op + ": " + errnoText(errno));
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return newError(where + "listen: " + errnoText(e));
  }
  errorCode ec;
  acceptor.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return newError(where + "listen: " + errnoText(ec.value()));
  }
  return {};
}

unsigned ioThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace

error listenAndServe(std::uint16_t port, const routeTable& routes, hostQueue& host) {
  unsigned threads = ioThreads();
  net::io_context ioc(static_cast<int>(threads));
  tcpAcceptor acceptor(ioc);
  bool v6 = true;
  if (error err = openListener(acceptor, port, v6)) return err;

  error failure;
  std::string where = std::string("accept tcp ") + (v6 ? "[::]" : "0.0.0.0") + ":" + std::to_string(port) + ": ";
  std::make_shared<listener>(std::move(acceptor), v6 ? tcp::v6() : tcp::v4(), std::move(where), routes, host, [&failure, &ioc](error err) {
    failure = std::move(err);
    ioc.stop();
  })->start();

  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (std::thread& t : pool) t.join();
  return failure;
}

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

  for (;;) {
    requestReader parser(text, body);
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    errorCode ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec == http::error::header_limit) return fail(431, "request header fields too large");
    if (isParseError(ec)) return fail(400, "bad request");
    if (ec) return out;

    int version = parser.version();
    if (version != 10 && version != 11) return fail(505, "HTTP version not supported");
    request req;
    reply rep;
    req.Method = parser.method();
    req.Target = parser.target();
    req.HeaderLookup = lookupHeader;
    req.HeaderCtx = &parser;
    bool isHead = req.Method == "HEAD";
    bool expectContinue = version == 11 && parser.expectContinue();
    bool closeAfter = serveRequest(routes, req, rep, path) == routed::BadRequest;

    if (rep.ReadBody) {
      if (!parser.is_done()) {
        if (expectContinue) out.Output.append(kContinue);
        http::read(stream, buffer, parser, ec);
        if (isParseError(ec)) return fail(400, "bad request");
        if (ec) return out;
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
