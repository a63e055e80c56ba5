/*
 * Turns the listen setting into an address, and an address into a bound socket. Parsing splits the
 * text by its brackets and colons and checks host and port before returning them, so binding can
 * convert the host again without a check of its own. An empty host stands for every address
 * throughout, and a colon in the host marks it as IPv6. The socket is bound but not yet listening,
 * and the caller owns the descriptor.
 */
#include "http/listen_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace noctwake {

namespace {

bool numericV4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool numericV6(const std::string& s) {
  in6_addr a{};
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

bool parsePort(std::string_view s, std::uint16_t& port) {
  // At most five digits keep v below 100000, so it cannot overflow before the range check. Leading
  // zeros pass: "00080" is 80.
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 65535) return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

int bindFamily(int family, const listenAddress& at, bool wildcard, const char*& op) {
  // Each step is named before it is tried, so on failure op already tells which call it was.
  op = "socket";
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return -1;
  const int on = 1;
  const int off = 0;
  op = "setsockopt";
  // The default of IPV6_V6ONLY depends on system settings, so it is switched off explicitly for
  // the wildcard socket, which has to take IPv4 connections as well.
  if ((family == AF_INET6 && wildcard && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) ||
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    // close may overwrite errno, which the caller reads, so it is saved across the call.
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  op = "bind";
  int rc;
  if (family == AF_INET6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(at.Port);
    addr.sin6_addr = in6addr_any;
    if (!wildcard) inet_pton(AF_INET6, at.Host.c_str(), &addr.sin6_addr);
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(at.Port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!wildcard) inet_pton(AF_INET, at.Host.c_str(), &addr.sin_addr);
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

std::string listenAddress::text() const {
  const std::string port = ":" + std::to_string(Port);
  if (Host.empty()) return port;
  return isV6() ? "[" + Host + "]" + port : Host + port;
}

result<listenAddress> parseListenAddress(std::string_view text) {
  listenAddress at;
  if (text.empty()) return {at, {}};
  const auto bad = [&text](std::string_view why) {
    return result<listenAddress>{{}, newError("NOCTWAKE_LISTEN \"" + std::string(text) + "\": " + std::string(why))};
  };
  std::string host;
  std::string_view port;
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return bad("no closing ] after the IPv6 address");
    host = std::string(text.substr(1, close - 1));
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad("expected :PORT after ]");
      port = rest.substr(1);
      if (port.empty()) return bad("no port after the colon");
    }
    if (!numericV6(host)) return bad("not an IPv6 address between [ and ]");
  } else if (text.find(':') != text.rfind(':')) {
    host = std::string(text);  // a bare IPv6 address: it has no room for a port
    if (!numericV6(host)) return bad("not an IP address (an IPv6 address with a port goes in brackets: [::1]:8080)");
  } else {
    // At most one colon is left here. Without one, substr(0, npos) takes the whole text as host;
    // ":8080" gives an empty host, meaning every address.
    const size_t colon = text.find(':');
    host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = text.substr(colon + 1);
      if (port.empty()) return bad("no port after the colon");
    }
    if (!host.empty() && !numericV4(host)) return bad("not an IP address (host names are not looked up)");
  }
  // An empty port means that none was written, since a colon with nothing after it was refused
  // above; at.Port then keeps kDefaultPort.
  if (!port.empty() && !parsePort(port, at.Port)) return bad("the port must be a number from 1 to 65535");
  at.Host = host;
  return {at, {}};
}

result<listenAddress> listenAddressFromEnv() {
  const char* v = std::getenv("NOCTWAKE_LISTEN");
  // An unset variable is read as an empty text and so gives the default.
  return parseListenAddress(v ? v : "");
}

int bindListenSocket(const listenAddress& at, const char*& op) {
  if (!at.Host.empty()) return bindFamily(at.isV6() ? AF_INET6 : AF_INET, at, false, op);
  int fd = bindFamily(AF_INET6, at, true, op);
  // Falls back to IPv4 only where IPv6 is lacking: the family is unknown or "::" cannot be
  // assigned. Other errors, such as a port in use, are returned at once rather than hidden by a
  // second attempt.
  if (fd < 0 && ((op == std::string_view("socket") && errno == EAFNOSUPPORT) ||
                 (op == std::string_view("bind") && errno == EADDRNOTAVAIL))) {
    fd = bindFamily(AF_INET, at, true, op);
  }
  return fd;
}

}  // namespace noctwake
