// The request and reply records that the HTTP layer hands to handlers.
// A handler fills one reply and returns; the server sends it. A handler that
// must first read the body sets ReadBody; one that must change the host sets
// HostStep, which runs on the host queue before the reply goes out.
#ifndef NOCTWAKE_HTTP_HTTP_H_
#define NOCTWAKE_HTTP_HTTP_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace noctwake {

// Of a request body, handlers see at most this many leading bytes; the
// server discards the rest as it arrives.
constexpr std::size_t kBodyKeep = 4096;

struct request {
  std::string_view Method;  // the token as sent, case kept
  std::string_view Target;  // the request target as sent
  std::string_view Path;    // the clean path that was routed
  std::string_view Query;   // without "?"
  std::string_view Body;    // filled only for a ReadBody continuation: the first kBodyKeep bytes

  // Header lookup by case-insensitive name: the first value, or nothing.
  using headerFn = std::optional<std::string_view> (*)(const void* ctx, std::string_view name);
  headerFn HeaderLookup = nullptr;
  const void* HeaderCtx = nullptr;

  std::optional<std::string_view> header(std::string_view name) const {
    return HeaderLookup ? HeaderLookup(HeaderCtx, name) : std::nullopt;
  }

  // The client's address ("192.0.2.7", "::1"), looked up when first asked
  // for; empty when unknown.
  using peerFn = std::string_view (*)(const void* ctx);
  peerFn PeerLookup = nullptr;
  const void* PeerCtx = nullptr;

  std::string_view peer() const { return PeerLookup ? PeerLookup(PeerCtx) : std::string_view(); }
};

struct reply {
  unsigned Status = 200;
  std::string_view ContentType;  // empty: no Content-Type header
  std::string_view ContentEncoding;  // empty: no Content-Encoding header
  std::string_view Vary;             // empty: no Vary header
  bool NoSniff = false;          // X-Content-Type-Options: nosniff
  std::string Location;          // set for redirects
  std::string Headers;           // further header lines, each "Name: value\r\n"
  std::string Body;
  std::string_view StaticBody;   // sent instead when Body is empty (bytes in static storage)

  // Called once the body has been read (request.Body filled); the request
  // given is valid only during the call.
  std::function<void(reply&, const request&)> ReadBody;
  // Run on the host queue; it must capture what it needs, not the request.
  std::function<void(reply&)> HostStep;

  std::string_view body() const { return Body.empty() ? StaticBody : std::string_view(Body); }
};

// Adds "name: value" to r.Headers.
inline void addHeader(reply& r, std::string_view name, std::string_view value) {
  r.Headers.append(name).append(": ").append(value).append("\r\n");
}

// The plain-text error reply: text/plain, nosniff, the message and a line feed.
void writePlainError(reply& r, std::string_view message, unsigned status);

}  // namespace noctwake

#endif  // NOCTWAKE_HTTP_HTTP_H_
