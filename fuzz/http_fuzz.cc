// Client bytes through the server's request path: the request reader, the
// route table, the handlers (host steps against the fake host) and the reply
// form. Every reply must be well formed, and the replies must not depend on
// how the bytes are split into reads.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/session.h"
#include "http/router.h"
#include "fuzz/fuzz_support.h"
#include "service/routes.h"

namespace noctwake {
namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

const routeTable& routes() {
  static const routeTable* table = [] {
    auto* t = new routeTable;
    addRoutes(*t, *new cycle(fuzzEnv().Env));
    return t;
  }();
  return *table;
}

// The value of a header field in a reply head, by exact name.
std::optional<std::string_view> field(std::string_view head, std::string_view name) {
  std::string key = "\r\n" + std::string(name) + ": ";
  size_t at = head.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  head.remove_prefix(at + key.size());
  return head.substr(0, head.find("\r\n"));
}

void checkReply(std::string_view text, bool headOnly, bool last, bool atEnd) {
  size_t headEnd = text.find("\r\n\r\n");
  FUZZ_CHECK(headEnd != std::string_view::npos, "no end of head");
  std::string_view head = text.substr(0, headEnd + 2);  // each line ends in CRLF
  std::string_view body = text.substr(headEnd + 4);

  FUZZ_CHECK(head.size() > 13 && head.substr(0, 9) == "HTTP/1.1 " && head[12] == ' ', "status line: %.*s",
             static_cast<int>(head.size()), head.data());
  unsigned status = 0;
  std::from_chars(head.data() + 9, head.data() + 12, status);
  FUZZ_CHECK(status >= 200 && status <= 599, "status %u", status);

  // Header lines: "Name: value", no bare CR or LF, no control bytes.
  std::string_view lines = head.substr(head.find("\r\n") + 2);
  while (!lines.empty()) {
    size_t eol = lines.find("\r\n");
    FUZZ_CHECK(eol != std::string_view::npos, "unterminated header line");
    std::string_view line = lines.substr(0, eol);
    size_t colon = line.find(": ");
    FUZZ_CHECK(colon != std::string_view::npos && colon > 0, "header line %.*s", static_cast<int>(line.size()),
               line.data());
    for (unsigned char c : line) FUZZ_CHECK(c >= 0x20 && c != 0x7F, "control byte 0x%02x in a header", c);
    lines.remove_prefix(eol + 2);
  }
  FUZZ_CHECK(field(head, "Date").has_value(), "no Date");

  auto length = field(head, "Content-Length");
  bool hasBody = status != 204 && status != 304;
  FUZZ_CHECK(length.has_value() == hasBody, "Content-Length on status %u", status);
  if (length) {
    size_t n = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    FUZZ_CHECK(ec == std::errc() && end == length->data() + length->size(), "Content-Length %.*s",
               static_cast<int>(length->size()), length->data());
    FUZZ_CHECK(body.size() == (headOnly ? 0 : n), "body of %zu bytes, Content-Length %zu", body.size(), n);
  } else {
    FUZZ_CHECK(body.empty(), "a body without Content-Length");
  }

  bool closes = field(head, "Connection") == "close";
  FUZZ_CHECK(!closes || (last && atEnd), "bytes written after Connection: close");
  // The server's own refusals of a request it cannot read end the connection.
  if (status == 431 || status == 505 || status == 503 || (status == 400 && body == "bad request\n")) {
    FUZZ_CHECK(closes, "status %u keeps the connection", status);
  }

  // A redirect leads to the clean path: asking for it answers at once.
  if (status == 301) {
    auto location = field(head, "Location");
    FUZZ_CHECK(location && location->starts_with("/"), "redirect without a path");
    servedConnection again = serveBytes("GET " + std::string(*location) + " HTTP/1.1\r\n\r\n", routes());
    FUZZ_CHECK(again.Replies.size() == 1, "the redirect target %.*s gives no reply", static_cast<int>(location->size()),
               location->data());
    std::string_view next = again.Output;
    FUZZ_CHECK(!next.starts_with("HTTP/1.1 301") && !next.starts_with("HTTP/1.1 400"), "%.*s leads on to %.*s",
               static_cast<int>(location->size()), location->data(), 12, next.data());
  }

  auto type = field(head, "Content-Type");
  if (type == "application/json; charset=utf-8" && !headOnly) {
    FUZZ_CHECK(!body.empty() && body.back() == '\n', "JSON reply without its line feed");
    std::string_view json = body.substr(0, body.size() - 1);
    FUZZ_CHECK(nlohmann::json::accept(json), "invalid JSON: %.*s", static_cast<int>(json.size()), json.data());
    if (status >= 400) {
      nlohmann::json v = nlohmann::json::parse(json);
      FUZZ_CHECK(v.is_object() && v.size() == 1 && v.contains("error") && v["error"].is_string(),
                 "error reply %.*s", static_cast<int>(json.size()), json.data());
    }
  }
}

// Checks the whole output; returns it with the Date values taken out.
std::string checkConnection(const servedConnection& c) {
  size_t pos = 0;
  for (size_t i = 0; i < c.Replies.size(); ++i) {
    const servedReply& r = c.Replies[i];
    while (pos < r.At && c.Output.compare(pos, kContinue.size(), kContinue) == 0) pos += kContinue.size();
    FUZZ_CHECK(pos == r.At, "stray bytes before reply %zu", i);
    FUZZ_CHECK(r.At + r.Size <= c.Output.size(), "reply %zu runs past the output", i);
    bool last = i + 1 == c.Replies.size();
    checkReply(std::string_view(c.Output).substr(r.At, r.Size), r.HeadOnly, last, r.At + r.Size == c.Output.size());
    pos = r.At + r.Size;
  }
  // After the last reply, at most a "100 Continue" for a body that never came.
  std::string_view rest = std::string_view(c.Output).substr(pos);
  FUZZ_CHECK(rest.empty() || rest == kContinue, "stray bytes after the replies");

  std::string out = c.Output;
  for (size_t at = 0; (at = out.find("\r\nDate: ", at)) != std::string::npos;) {
    at += 8;
    out.erase(at, out.find("\r\n", at) - at);
  }
  return out;
}

}  // namespace
}  // namespace noctwake

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace noctwake;
  std::string_view input = asText(data, size);
  const std::string file = fuzzEnv().Env.scheduleFile();

  // Each pass starts without a schedule file, so both see the same host.
  ::unlink(file.c_str());
  std::string whole = checkConnection(serveBytes(input, routes()));
  ::unlink(file.c_str());
  size_t step = 1 + (size * 131 + (size ? data[size / 2] : 0)) % 23;
  std::string split = checkConnection(serveBytes(input, routes(), step));
  // The one difference allowed: a request line or header that is bad before
  // its end arrives is refused at once when it comes in one piece, and only
  // at its end ("\r\n\r\n") when it comes in pieces; if the input stops
  // before that end, the split connection just ends. The same holds for a
  // transfer coding the server refuses (501) as soon as its field is read.
  std::string_view rest = std::string_view(whole).substr(std::min(split.size(), whole.size()));
  bool same = whole == split ||
              (whole.compare(0, split.size(), split) == 0 &&
               ((rest.starts_with("HTTP/1.1 400 Bad Request\r\n") && whole.ends_with("\r\n\r\nbad request\n")) ||
                (rest.starts_with("HTTP/1.1 501 Not Implemented\r\n") &&
                 whole.ends_with("\r\n\r\nUnsupported transfer encoding"))));
  FUZZ_CHECK(same, "reads of %zu bytes changed the replies:\n%s\n----\n%s", step, whole.c_str(), split.c_str());

  // Under a small shared budget (0 to 60 KiB, from the input) the replies are
  // the same up to the one that went past it, which is the 503 that ends the
  // connection; none comes without going past the connection's allowance.
  ::unlink(file.c_str());
  const size_t budget = (size ? data[0] % 16 : 0) * (4 << 10);
  std::string tight = checkConnection(serveBytes(input, routes(), 65536, budget));
  const size_t refused = tight.rfind("HTTP/1.1 503 Service Unavailable\r\n");
  if (refused == std::string::npos) {
    FUZZ_CHECK(tight == whole, "a budget of %zu bytes changed the replies:\n%s\n----\n%s", budget, whole.c_str(),
               tight.c_str());
  } else {
    FUZZ_CHECK(size > kFreeRequestBytes / 8, "503 for %zu bytes of input, within the allowance", size);
    FUZZ_CHECK(whole.compare(0, refused, tight, 0, refused) == 0, "replies before the 503 differ");
    FUZZ_CHECK(tight.ends_with("\r\n\r\nserver busy\n"), "the 503 is not the last reply");
  }
  return 0;
}
