// The whole service in this process: the route table over a fake host, the
// host queue and the HTTP server on a free port. The server stops the way it
// stops in production, when accepting fails: the test shuts its listening
// socket. Run under the sanitizers, this is where leaked connections (at the
// stop), races between the host queue and the I/O threads, and the retry of
// a failed accept show up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "proc/host_queue.h"
#include "http/http_server.h"
#include "http/session.h"
#include "base/test_support.h"
#include "service/api.h"
#include "service/routes.h"

namespace noctwake {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kScheduleBody =
    "{\"rtc\":\"rtc0\",\"wakeTime\":\"07:00\",\"offTime\":\"23:00\",\"confirm\":\"确认定时开关机\"}";

std::string request(std::string_view method, std::string_view target, std::string_view body = {}) {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n";
  if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + std::string(body);
}

// The output with the Date values taken out.
std::string withoutDates(std::string out) {
  for (std::size_t at = 0; (at = out.find("\r\nDate: ", at)) != std::string::npos;) {
    at += 8;
    out.erase(at, out.find("\r\n", at) - at);
  }
  return out;
}

// The listening socket on port among this process's descriptors, or -1.
int listeningSocket(std::uint16_t port) {
  for (int fd = 0; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_storage a{};
    socklen_t alen = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0) continue;
    std::uint16_t p = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                              : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    if (p == port) return fd;
  }
  return -1;
}

int openDescriptors() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n - 1;  // the iterator's own
}

// A host in a temporary folder with rtc0 and host tools that exit 0 at once,
// and the service serving it.
class serverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"dev", "rtc/rtc0", "var", "bin"}) fs::create_directories(root_ / dir);
    std::ofstream(root_ / "dev/rtc0").close();
    std::ofstream(root_ / "rtc/rtc0/wakealarm") << "1797406200\n";
    fs::create_symlink("/bin/true", root_ / "bin/rtcwake");
    fs::create_symlink("/bin/true", root_ / "bin/nsenter");
    env_.DevDir = root_ / "dev";
    env_.RTCClassDir = root_ / "rtc";
    env_.VarDir = root_ / "var";
    env_.SearchPath = (root_ / "bin").string();
    env_.Now = [] { return instant{INT64_C(1797319800) * kSecond, false}; };  // 2026-12-15T07:30:00Z
    addRoutes(routes_, cycle_);

    port_ = freePort();
    done_ = std::async(std::launch::async, [this] { return listenAndServe(listenAddress{"", port_}, routes_, host_); });
    for (int i = 0; i < 2000 && !testClient(port_).connected(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(testClient(port_).connected());
  }

  void TearDown() override {
    if (done_.valid()) stop();
  }

  // Makes accepting fail; listenAndServe then returns that error.
  error stop() {
    int fd = listeningSocket(port_);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    EXPECT_EQ(done_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return done_.get();
  }

  tempDir tmp_{"noctwake-server"};
  fs::path root_{tmp_.path()};
  hostEnv env_;
  cycle cycle_{env_};
  routeTable routes_;
  hostQueue host_;
  std::uint16_t port_ = 0;
  std::future<error> done_;
};

TEST_F(serverTest, ConcurrentTrafficThenStopReleasesEveryConnection) {
  std::atomic<int> bad{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      testClient c(port_);
      for (int i = 0; i < 8; ++i) {
        c.send(request("POST", "/api/schedule", kScheduleBody));
        c.send(request("GET", "/api/status"));
        c.send(request("POST", "/api/cancel"));
        c.send(request("GET", "/healthz"));
        for (int want : {200, 200, 204, 204}) {
          if (c.reply().first != want) ++bad;
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(bad, 0);

  // Connections in every state when the server stops: idle after a reply,
  // in the middle of a header, waiting for the rest of a body.
  testClient idle(port_);
  idle.send(request("GET", "/healthz"));
  EXPECT_EQ(idle.reply().first, 204);
  testClient halfHeader(port_);
  halfHeader.send("GET /api/status HTTP/1.1\r\nHo");
  testClient halfBody(port_);
  halfBody.send("POST /api/schedule HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n{\"rtc\":");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the server read them

  error err = stop();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().substr(0, 11), "accept tcp ");
  EXPECT_NE(err.text().find(":" + std::to_string(port_) + ": accept4: invalid argument"), std::string::npos)
      << err.text();
  // The sessions are gone with their sockets, and so is the listener.
  EXPECT_TRUE(idle.atEOF());
  EXPECT_TRUE(halfHeader.atEOF());
  EXPECT_TRUE(halfBody.atEOF());
  EXPECT_FALSE(testClient(port_).connected());
}

// Out of descriptors, accepting waits and tries again; connections that
// queued meanwhile are served once descriptors are free.
TEST_F(serverTest, AcceptWaitsForFreeDescriptors) {
  // While no descriptor is free, UBSan cannot check a type it meets for the
  // first time (its memory probe needs a pipe) and reports a bad object. One
  // request served, and one steady timer run (accepting retries on one),
  // show it every type the server uses then.
  {
    testClient warm(port_);
    warm.send(request("GET", "/healthz"));
    ASSERT_EQ(warm.reply().first, 204);
    boost::asio::io_context ioc;
    boost::asio::steady_timer timer(ioc, std::chrono::milliseconds(1));
    timer.async_wait([](boost::system::error_code) {});
    ioc.run();
  }
  // The probes close on the server's side in their own time.
  for (int n = openDescriptors(), i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (int now = openDescriptors(); now == n && i >= 2) break;
    n = openDescriptors();
  }

  // The clients' sockets take the last descriptors the limit allows, so the
  // server cannot accept their connections.
  constexpr int kClients = 6;
  std::vector<std::unique_ptr<testClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<testClient>(0));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(openDescriptors());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int i = 0; i < kClients; ++i) ASSERT_TRUE(clients[i]->connect(port_)) << i;
  for (int i = 0; i < 3; ++i) clients[i]->send(request("GET", "/healthz"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // several failed accepts

  // Three descriptors free: the first three queued connections are served.
  for (int i = 3; i < kClients; ++i) clients[i]->close();
  int served[3];
  for (int i = 0; i < 3; ++i) served[i] = clients[i]->reply().first;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(done_.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the server gave up";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(served[i], 204) << i;

  testClient after(port_);
  after.send(request("GET", "/healthz"));
  EXPECT_EQ(after.reply().first, 204);
}

// serveBytes gives what a live connection writes for the same bytes.
TEST_F(serverTest, ServeBytesWritesWhatAConnectionWrites) {
  const std::string schedule = request("POST", "/api/schedule", kScheduleBody);
  const std::string bigHeader = "GET / HTTP/1.1\r\nX: " + std::string((1 << 20) + 100, 'x') + "\r\n\r\n";
  const std::string cases[] = {
      request("GET", "/api/status") + "HEAD /api/status HTTP/1.1\r\n\r\nGET /healthz HTTP/1.0\r\n\r\nGET / HTTP/1.1\r\n\r\n",
      schedule + request("GET", "/api/status") + request("DELETE", "/api/schedule"),
      "POST /api/schedule HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n"
      "10\r\n{\"rtc\":\"rtc0\",\"w\r\n5\r\nakeTi\r\n0\r\n\r\n" +
          request("GET", "/healthz"),
      "POST /api/cancel HTTP/1.1\r\nHost: t\r\nOrigin: http://elsewhere\r\n\r\n" + request("GET", "/x/../api/%73tatus?a=1"),
      request("POST", "/healthz", std::string(300000, 'b')) + request("GET", "/api/status"),
      request("POST", "/api/schedule", std::string(5000, ' ') + std::string(kScheduleBody)),
      request("GET", "/healthz") + "GET /a b HTTP/1.1\r\n\r\n" + request("GET", "/healthz"),
      "GET / HTTP/2.0\r\n\r\n",
      "POST /api/schedule HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "OPTIONS * HTTP/1.1\r\n\r\nGET * HTTP/1.1\r\n\r\n",
      request("GET", "/healthz") + "GET /api/st",
      bigHeader,
      "POST /healthz HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 40\r\n\r\n" + request("POST", "/api/cancel"),
      "POST /api/schedule HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;x=" + std::string(100000, 'x') + "\r\n{\r\n",
  };
  for (const std::string& input : cases) {
    const std::string where = input.substr(0, 60);
    fs::remove(env_.scheduleFile());
    testClient c(port_);
    c.send(input);
    c.endSending();
    std::string live = c.readAll();

    fs::remove(env_.scheduleFile());
    servedConnection served = serveBytes(input, routes_);
    EXPECT_EQ(withoutDates(served.Output), withoutDates(live)) << where;
    EXPECT_FALSE(served.Replies.empty()) << where;
  }
}

// Where each final reply lies in the output, and which left out its body.
TEST_F(serverTest, ServeBytesMarksEachReply) {
  const std::string input = request("HEAD", "/") +
                            "POST /api/schedule HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}" +
                            request("GET", "/healthz");
  servedConnection c = serveBytes(input, routes_);
  ASSERT_EQ(c.Replies.size(), 3u);
  const std::string_view out = c.Output;
  const std::string_view starts[] = {"HTTP/1.1 200 ", "HTTP/1.1 400 ", "HTTP/1.1 204 "};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out.substr(c.Replies[i].At, 13), starts[i]) << i;
    EXPECT_EQ(c.Replies[i].HeadOnly, i == 0) << i;
  }
  // The interim reply comes between the first two and is none of them.
  EXPECT_EQ(out.substr(c.Replies[0].At + c.Replies[0].Size, c.Replies[1].At - c.Replies[0].At - c.Replies[0].Size),
            "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(c.Replies[2].At + c.Replies[2].Size, out.size());
  // HEAD: the length of the body it would have had, and no body.
  const std::string_view head = out.substr(0, c.Replies[0].Size);
  EXPECT_NE(head.find("\r\nContent-Length: "), std::string_view::npos);
  EXPECT_TRUE(head.ends_with("\r\n\r\n"));
}

}  // namespace
}  // namespace noctwake
