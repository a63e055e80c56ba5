// The login body and the Cookie and Authorization headers, alone and through
// the gate of a service with a password: the readers take any bytes, and the
// gate opens only for the right password, a session it made or a token.
// Input: the body, then a NUL, then the Cookie header, then a NUL, then the
// Authorization header (missing parts are empty).
#include <sodium.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "auth/auth.h"
#include "fuzz/fuzz_support.h"
#include "http/router.h"
#include "http/session.h"
#include "json/json.h"
#include "service/routes.h"

namespace noctwake {
namespace {

constexpr std::string_view kPassword = "fuzz password";

struct gated {
  hostEnv Env;
  routeTable Routes;
  authState* Auth = nullptr;
  int64_t Steady = 0;
};

gated& service() {
  static gated* g = [] {
    auto* s = new gated;
    s->Env = fuzzEnv().Env;
    // Each request a minute after the last: the limit on guessing never
    // answers for the checks below.
    s->Env.Steady = [s] { return s->Steady += 61 * kSecond; };
    char hash[crypto_pwhash_STRBYTES];
    if (sodium_init() < 0 || crypto_pwhash_str(hash, kPassword.data(), kPassword.size(), crypto_pwhash_OPSLIMIT_MIN,
                                               crypto_pwhash_MEMLIMIT_MIN) != 0) {
      fuzzDie("crypto_pwhash_str");
    }
    writeFuzzFile(passwordFile(s->Env), formatPasswordFile(hash));
    addRoutes(s->Routes, s->Env);
    s->Auth = new authState(s->Env);
    installAuthGate(s->Routes, *s->Auth);
    return s;
  }();
  return *g;
}

std::string_view part(std::string_view& in) {
  size_t nul = in.find('\0');
  std::string_view p = in.substr(0, nul);
  in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  return p;
}

bool headerSafe(std::string_view v) {
  for (char c : v) {
    if (c == '\r' || c == '\n') return false;
  }
  return true;
}

unsigned statusOf(const std::string& out) {
  FUZZ_CHECK(out.rfind("HTTP/1.1 ", 0) == 0, "no status line: %s", out.c_str());
  return static_cast<unsigned>(std::stoul(out.substr(9, 3)));
}

}  // namespace
}  // namespace noctwake

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace noctwake;
  std::string_view in = asText(data, size);
  const std::string_view body = part(in), cookie = part(in), authorization = part(in);

  // The readers alone.
  auto [password, err] = decodeLogin(body);
  if (!err) {
    auto [again, e2] = decodeLogin("{\"password\":" + jsonString(password) + "}");
    FUZZ_CHECK(!e2 && again == replaceInvalidUTF8(password) , "the password does not read back");
  }
  if (auto v = cookieValue(cookie, kSessionCookie)) {
    FUZZ_CHECK(v->find(';') == std::string_view::npos, "a cookie value holds ';'");
    FUZZ_CHECK(v->data() >= cookie.data() && v->data() + v->size() <= cookie.data() + cookie.size(),
               "a cookie value outside its header");
  }
  if (auto t = bearerToken(authorization)) {
    FUZZ_CHECK(!t->empty() && t->front() != ' ' && t->back() != ' ', "a token with blanks around it");
  }

  // Through the gate: a login, then a status request with the headers.
  if (!headerSafe(cookie) || !headerSafe(authorization)) return 0;
  gated& g = service();
  std::string login = "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + std::string(body);
  servedConnection c = serveBytes(login, g.Routes);
  FUZZ_CHECK(c.Replies.size() == 1, "the login got %zu replies", c.Replies.size());
  const unsigned status = statusOf(c.Output);
  const bool cookieSet = c.Output.find("\r\nSet-Cookie: ") != std::string::npos;
  FUZZ_CHECK(status == 204 || status == 400 || status == 401 || status == 429, "login status %u", status);
  FUZZ_CHECK(cookieSet == (status == 204), "a cookie with status %u", status);
  if (status == 204) FUZZ_CHECK(!err && password == kPassword, "a login without the password");

  std::string get = "GET /api/status HTTP/1.1\r\nHost: x\r\n";
  if (!cookie.empty()) get += "Cookie: " + std::string(cookie) + "\r\n";
  if (!authorization.empty()) get += "Authorization: " + std::string(authorization) + "\r\n";
  get += "\r\n";
  servedConnection s = serveBytes(get, g.Routes);
  if (s.Replies.empty()) return 0;  // a header the reader refuses
  const unsigned got = statusOf(s.Output);
  // No session was ever made from these bytes' cookie and no token exists.
  FUZZ_CHECK(got != 200, "the status report without a session");
  return 0;
}
