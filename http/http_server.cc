#include "http/http_server.h"

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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

  void onAccepted(int fd) {
    tcpSocket socket(acceptor_.get_executor());
    errorCode ec;
    socket.assign(protocol_, fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    startSession(std::move(socket), routes_, host_);
  }

  tcpAcceptor acceptor_;
  tcp protocol_;
  retryTimer retry_;
  std::string where_;
  const routeTable& routes_;
  hostQueue& host_;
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

unsigned ioThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

// The server that stopServing ends. A stop that comes before the server
// runs is kept and ends it at once.
std::mutex stopMu;
net::io_context* serving = nullptr;
bool stopRequested = false;

}  // namespace

void stopServing() {
  std::lock_guard lock(stopMu);
  stopRequested = true;
  if (serving != nullptr) serving->stop();
}

error listenAndServe(const listenAddress& at, const routeTable& routes, hostQueue& host) {
  unsigned threads = ioThreads();
  net::io_context ioc(static_cast<int>(threads));
  tcpAcceptor acceptor(ioc);
  bool v6 = true;
  if (error err = openListener(acceptor, at, v6)) return err;

  error failure;
  std::string where = "accept tcp " + (!at.Host.empty() ? at.text() : (v6 ? "[::]:" : "0.0.0.0:") + std::to_string(at.Port)) + ": ";
  std::make_shared<listener>(std::move(acceptor), v6 ? tcp::v6() : tcp::v4(), std::move(where), routes, host, [&failure, &ioc](error err) {
    failure = std::move(err);
    ioc.stop();
  })->start();

  {
    std::lock_guard lock(stopMu);
    serving = &ioc;
    if (stopRequested) ioc.stop();
  }
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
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
