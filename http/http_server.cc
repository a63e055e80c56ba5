#include "http/http_server.h"

#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "http/session.h"

namespace noctwake {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using errorCode = boost::system::error_code;

using tcpAcceptor = net::basic_socket_acceptor<tcp, ioExecutor>;
using retryTimer = net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>, ioExecutor>;

constexpr int kAcceptBatch = 32;
constexpr auto kAcceptRetry = std::chrono::milliseconds(10);
// Open connections at most; beyond, new ones wait in the listen queue.
constexpr std::size_t kMaxConnections = 16384;
// Descriptors kept free of connections: files, pipes of outside programs.
constexpr rlim_t kSpareDescriptors = 64;

// The soft descriptor limit raised to the hard one (systemd's default soft
// limit is 1024); the cap on connections that fits under it.
std::size_t connectionCap() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 16;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY) return kMaxConnections;
  const rlim_t usable = lim.rlim_cur > 2 * kSpareDescriptors ? lim.rlim_cur - kSpareDescriptors : lim.rlim_cur / 2;
  return std::max<std::size_t>(1, std::min<rlim_t>(usable, kMaxConnections));
}

// The connections' time limits; the test hook NOCTWAKE_TEST_HTTP_LIMIT_MS
// (milliseconds, positive) sets every one of them, for tests alone.
connectionLimits serverLimits() {
  connectionLimits limits;
  if (const char* hook = std::getenv("NOCTWAKE_TEST_HTTP_LIMIT_MS")) {
    const std::string_view text = hook;
    long long ms = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec == std::errc() && end == text.data() + text.size() && ms > 0) {
      const auto d = std::chrono::milliseconds(ms);
      limits.Header = limits.Idle = limits.Body = limits.Write = limits.Linger = d;
    }
  }
  return limits;
}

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

// Accepts connections (close-on-exec, no Nagle) and starts a session for
// each, on the I/O threads in turn.
class listener : public std::enable_shared_from_this<listener> {
 public:
  listener(tcpAcceptor acceptor, tcp protocol, std::string where, const routeTable& routes, hostQueue& host,
           std::vector<ioExecutor> threads, std::size_t cap, std::function<void(error)> stop)
      : acceptor_(std::move(acceptor)),
        protocol_(protocol),
        threads_(std::move(threads)),
        retry_(acceptor_.get_executor()),
        where_(std::move(where)),
        routes_(routes),
        host_(host),
        cap_(cap),
        limits_(serverLimits()),
        stop_(std::move(stop)) {}

  void start() { waitAccept(); }

 private:
  void waitAccept() {
    acceptor_.async_wait(tcpAcceptor::wait_read, [self = shared_from_this()](errorCode ec) { self->onReady(ec); });
  }

  void onReady(errorCode ec) {
    if (ec) return stop_(newError(where_ + "accept4: " + errnoText(ec.value())));
    for (int i = 0; i < kAcceptBatch; ++i) {
      if (atCap()) return;
      int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        onAccepted(fd);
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

  // At the cap, accepting pauses until a connection ends (onClosed). The
  // pause is published before the count is looked at again, so a connection
  // that ends in between is never missed.
  bool atCap() {
    if (open_.load() < cap_) return false;
    paused_.store(true);
    if (open_.load() < cap_ && paused_.exchange(false)) return false;
    return true;
  }

  void onClosed() {
    if (open_.fetch_sub(1) <= cap_ && paused_.exchange(false)) {
      net::post(acceptor_.get_executor(), [self = shared_from_this()] { self->waitAccept(); });
    }
  }

  void onAccepted(int fd) {
    const ioExecutor& ex = threads_[next_];
    next_ = (next_ + 1) % threads_.size();
    open_.fetch_add(1);
    // Released when the session ends, wherever that happens.
    std::shared_ptr<void> place(nullptr, [self = shared_from_this()](void*) { self->onClosed(); });
    tcpSocket socket(ex);
    errorCode ec;
    socket.assign(protocol_, fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    if (ex == acceptor_.get_executor()) {
      return startSession(std::move(socket), routes_, host_, limits_, std::move(place));
    }
    // One wake-up of the other thread per connection, none per request.
    net::post(ex, [self = shared_from_this(), socket = std::move(socket), place = std::move(place)]() mutable {
      startSession(std::move(socket), self->routes_, self->host_, self->limits_, std::move(place));
    });
  }

  tcpAcceptor acceptor_;
  tcp protocol_;
  std::vector<ioExecutor> threads_;
  std::size_t next_ = 0;
  retryTimer retry_;
  std::string where_;
  const routeTable& routes_;
  hostQueue& host_;
  const std::size_t cap_;
  const connectionLimits limits_;
  std::atomic<std::size_t> open_{0};
  std::atomic<bool> paused_{false};
  std::function<void(error)> stop_;
};

// The listening socket (bindListenSocket). Opened close-on-exec so that no
// outside program the service starts inherits it.
error openListener(tcpAcceptor& acceptor, const listenAddress& at, bool& v6) {
  std::string where = "listen tcp " + at.text() + ": ";
  const char* op = "";
  int fd = bindListenSocket(at, op);
  if (fd < 0) return newError(where + op + ": " + errnoText(errno));
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  v6 = bound.ss_family == AF_INET6;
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

// One I/O thread per CPU the service may run on, at most kMaxIoThreads.
// A thread with few connections sleeps between their requests and polls
// for nearly every one; past a few threads the page's and the API's load
// (an owner, a script, a metrics scraper) only spreads thinner, each thread
// with a stack and three descriptors of its own.
constexpr unsigned kMaxIoThreads = 4;

unsigned ioThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? std::min(static_cast<unsigned>(n), kMaxIoThreads) : 1;
}

// The I/O threads' contexts, each run by its thread alone: a connection
// lives on one thread, so its steps never hand work to another thread
// (a lock and a wake-up through the kernel per step).
struct ioThreadSet {
  std::vector<std::unique_ptr<net::io_context>> Contexts;
  // Connections on the other threads can hold the last reference to the
  // listener, whose acceptor and timer belong to the first context: that
  // context must outlive them, so the contexts go in reverse order.
  ~ioThreadSet() {
    while (!Contexts.empty()) Contexts.pop_back();
  }
  void stop() {
    for (auto& c : Contexts) c->stop();
  }
};

// The server that stopServing ends. A stop that comes before the server
// runs is kept and ends it at once.
std::mutex stopMu;
ioThreadSet* serving = nullptr;
bool stopRequested = false;

}  // namespace

void stopServing() {
  std::lock_guard lock(stopMu);
  stopRequested = true;
  if (serving != nullptr) serving->stop();
}

error listenAndServe(const listenAddress& at, const routeTable& routes, hostQueue& host) {
  const std::size_t cap = connectionCap();
  const unsigned threads = ioThreads();
  ioThreadSet set;
  std::vector<ioExecutor> executors;
  using workGuard = net::executor_work_guard<ioExecutor>;
  std::vector<workGuard> keep;  // the other threads wait for connections
  for (unsigned i = 0; i < threads; ++i) {
    set.Contexts.push_back(std::make_unique<net::io_context>(1));
    executors.push_back(set.Contexts.back()->get_executor());
    if (i > 0) keep.push_back(net::make_work_guard(executors.back()));
    // A socket object makes the context's reactor (its epoll, eventfd and
    // timerfd descriptors) now, not at the context's first connection, when
    // descriptors may have run out.
    tcpSocket reactor(executors.back());
  }
  net::io_context& ioc = *set.Contexts[0];
  tcpAcceptor acceptor(ioc);
  bool v6 = true;
  if (error err = openListener(acceptor, at, v6)) return err;
  // What was queued before the server (the restore at start-up) runs from
  // now on, never ahead of the listener.
  host.start();

  error failure;
  std::string where = "accept tcp " + (!at.Host.empty() ? at.text() : (v6 ? "[::]:" : "0.0.0.0:") + std::to_string(at.Port)) + ": ";
  std::make_shared<listener>(std::move(acceptor), v6 ? tcp::v6() : tcp::v4(), std::move(where), routes, host,
                             executors, cap, [&failure, &set](error err) {
                               failure = std::move(err);
                               set.stop();
                             })
      ->start();

  {
    std::lock_guard lock(stopMu);
    serving = &set;
    if (stopRequested) set.stop();
  }
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&set, i] { set.Contexts[i]->run(); });
  ioc.run();
  for (std::thread& t : pool) t.join();
  bool stopped = false;
  {
    std::lock_guard lock(stopMu);
    serving = nullptr;
    stopped = stopRequested;
  }
  if (stopped) {
    // A host operation under way posts its reply to this io_context when it
    // ends: wait for it before the context goes away.
    host.finishCurrent();
    return {};
  }
  return failure;
}

}  // namespace noctwake
