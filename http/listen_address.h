// Where the service listens: NOCTWAKE_LISTEN, an address or an address and
// port, by default every address on port 3000.
#ifndef NOCTWAKE_HTTP_LISTEN_ADDRESS_H_
#define NOCTWAKE_HTTP_LISTEN_ADDRESS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace noctwake {

inline constexpr std::uint16_t kDefaultPort = 3000;

struct listenAddress {
  // A numeric IPv4 or IPv6 address (no brackets); empty means every address.
  std::string Host;
  std::uint16_t Port = kDefaultPort;

  bool operator==(const listenAddress&) const = default;
  bool isV6() const { return Host.find(':') != std::string::npos; }
  // "[::1]:8080", "127.0.0.1:3000", ":3000" for every address.
  std::string text() const;
};

// "127.0.0.1", "::1", "[::1]", "[::1]:8080", "0.0.0.0:3000", ":8080". Host
// names are refused: the service resolves none. An empty text is the default.
result<listenAddress> parseListenAddress(std::string_view text);

// NOCTWAKE_LISTEN of this process.
result<listenAddress> listenAddressFromEnv();

// A TCP socket bound as the service binds its listener, close-on-exec and
// non-blocking, with SO_REUSEADDR: for every address one dual-stack socket on
// "::", or "0.0.0.0" where the machine has no IPv6; else the address given.
// On failure -1, errno set and the failed step ("socket", "setsockopt",
// "bind") in op.
int bindListenSocket(const listenAddress& at, const char*& op);

}  // namespace noctwake

#endif  // NOCTWAKE_HTTP_LISTEN_ADDRESS_H_
