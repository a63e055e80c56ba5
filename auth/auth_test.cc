/*
 * Runs the cookie, bearer and login body parsers over tables, then the whole gate through HTTP
 * requests given as bytes. The fixture builds a route table and an environment over a temporary
 * directory; gated() installs the gate on that table, and serve() sends one request and returns
 * the reply. A typical test sets a password, calls gated(), logs in and passes the cookie it got
 * to later requests. Time stands still unless a test moves it: now_ in seconds governs session
 * expiry, steady_ in nanoseconds the login limit and the next look at the password file.
 */
#include "auth/auth.h"

#include <sodium.h>

#include <regex>

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "http/session.h"
#include "service/reply.h"

namespace noctwake {
namespace {

TEST(CookieTest, ValueOfTheNamedCookie) {
  // The name must match whole, blanks around name and value are dropped, and so are the double
  // quotes. The first "=" splits, so "a=b" survives as a value. An empty value differs from no
  // cookie, and the first of two cookies with the same name wins.
  struct {
    std::string_view header;
    std::optional<std::string_view> value;
  } cases[] = {
      {"noctwake_session=abc", "abc"},
      {"a=1; noctwake_session=abc; b=2", "abc"},
      {"a=1;noctwake_session = abc ;b", "abc"},
      {"noctwake_session=\"abc\"", "abc"},
      {"noctwake_session=", ""},
      {"noctwake_session=a=b", "a=b"},
      {"xnoctwake_session=abc", std::nullopt},
      {"noctwake_sessionx=abc", std::nullopt},
      {"noctwake_session", std::nullopt},
      {"", std::nullopt},
      {";;;", std::nullopt},
      {"noctwake_session=first; noctwake_session=second", "first"},
  };
  for (const auto& c : cases) EXPECT_EQ(cookieValue(c.header, kSessionCookie), c.value) << c.header;
}

TEST(BearerTest, TokenOfTheHeader) {
  // The scheme matches in either case and needs a space after it; extra spaces around the token
  // are dropped. A scheme with nothing behind it gives no token rather than an empty one.
  struct {
    std::string_view header;
    std::optional<std::string_view> token;
  } cases[] = {
      {"Bearer nwt_x", "nwt_x"}, {"bearer nwt_x", "nwt_x"}, {"BEARER  nwt_x ", "nwt_x"}, {" Bearer nwt_x", "nwt_x"},
      {"Bearer", std::nullopt},  {"Bearer ", std::nullopt}, {"Bearernwt_x", std::nullopt},
      {"Basic nwt_x", std::nullopt}, {"nwt_x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bearerToken(c.header), c.token) << c.header;
}

TEST(LoginBodyTest, OnlyAnObjectWithThePassword) {
  EXPECT_EQ(decodeLogin(R"({"password":"a b"})").value, "a b");
  // The key is matched without regard to case, and the escape is decoded to UTF-8.
  EXPECT_EQ(decodeLogin(R"( {"Password":"\u7535"} )").value, "电");
  EXPECT_EQ(decodeLogin(R"({"password":null})").value, "");
  // An unknown key, text after the object and a value of another type are errors, not ignored.
  for (std::string_view bad : {"", "[]", "\"x\"", R"({"password":1})", R"({"password":"x","user":"y"})",
                               R"({"password":"x"} x)", "password=x", R"({"password":"x")"}) {
    EXPECT_TRUE(decodeLogin(bad).err) << bad;
  }
}

// A table like the service's: a probe, an API route and the page for the rest.
class GateTest : public ::testing::Test {
 protected:
  // The clocks are lambdas that read the members through this, so changing now_ or steady_ takes
  // effect at the next call without building anything again.
  GateTest() {
    env_.VarDir = tmp_.path();
    env_.Now = [this] { return instant{now_ * kSecond, false}; };
    env_.Steady = [this] { return steady_; };
    addRoute(routes_, "/healthz", [](reply& r, const request&) { r.Status = 204; });
    addRoute(routes_, "/api/x", [](reply& r, const request&) { writeJSON(r, 200, jsonMap{{"ok", "true"}}); });
    addRoute(routes_, "/", [](reply& r, const request&) {
      r.ContentType = "text/html; charset=utf-8";
      r.StaticBody = "page";
    });
  }

  // A failed ASSERT leaves this helper but not the calling test. Setting the same password again
  // still changes the file, because the salt is new.
  void setPassword(std::string_view password) {
    char hash[crypto_pwhash_STRBYTES];
    ASSERT_GE(sodium_init(), 0);
    ASSERT_EQ(crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_MIN,
                                crypto_pwhash_MEMLIMIT_MIN),
              0);
    ASSERT_FALSE(writeSecretFile(passwordFile(env_), formatPasswordFile(hash)));
    steady_ += kSecond;  // the next request looks at the file again
  }

  // The routes must be in the table before this, which the constructor sees to. Calling it again,
  // as after a restart, builds a new authState over the same directory.
  void gated() {
    auth_ = std::make_unique<authState>(env_);
    installAuthGate(routes_, *auth_);
  }

  // Headers go in as they are, ahead of the blank line, so each must bring its own "\r\n". The
  // Date header is cut from the result so that replies made at different moments compare equal.
  std::string serve(std::string_view method, std::string_view path, std::string headers = "",
                    std::string_view body = "") {
    std::string in = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" + headers;
    // A POST states its length even when the body is empty, as for /api/logout.
    if (!body.empty() || method == "POST") in += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    in += "\r\n";
    in += body;
    std::string out;
    captureStderr([&] { out = serveBytes(in, routes_).Output; });
    // The Date header aside.
    return std::regex_replace(out, std::regex("\r\nDate: [^\r]*"), "");
  }

  // The password is put into the JSON unescaped, so it must not hold quotes or backslashes.
  std::string login(std::string_view password) {
    return serve("POST", "/api/login", "", "{\"password\":\"" + std::string(password) + "\"}");
  }

  // Turns a login reply into a header line ready for serve(), or "" when the reply sets no such
  // cookie. The 43 characters are the length of a random secret.
  static std::string cookieOf(const std::string& reply) {
    std::smatch m;
    if (!std::regex_search(reply, m, std::regex("Set-Cookie: (noctwake_session=[A-Za-z0-9_-]{43});"))) return "";
    return "Cookie: " + m[1].str() + "\r\n";
  }

  tempDir tmp_{"noctwake-gate"};
  hostEnv env_;
  int64_t now_ = 1797319800;
  int64_t steady_ = 1000 * kSecond;
  routeTable routes_;
  // Declared last, so it is destroyed first, while the environment, the routes and the directory
  // still exist.
  std::unique_ptr<authState> auth_;
};

TEST_F(GateTest, WithoutAPasswordEveryReplyIsAsWithoutTheGate) {
  // Login and logout have no route of their own in this table, so before the gate they reach the
  // handler for "/".
  const std::pair<std::string_view, std::string_view> requests[] = {
      {"GET", "/"}, {"GET", "/api/x"}, {"POST", "/api/login"}, {"POST", "/api/logout"}, {"GET", "/healthz"}};
  std::vector<std::string> before;
  for (const auto& [m, p] : requests) before.push_back(serve(m, p));
  gated();
  // The digest belongs to the token sent below: without a password, a tokens file and a matching
  // token must change nothing.
  ASSERT_FALSE(writeSecretFile(tokensFile(env_), formatTokensFile({{"ci", secretDigest("t")}})));
  for (size_t i = 0; i < std::size(requests); ++i) {
    EXPECT_EQ(serve(requests[i].first, requests[i].second, "Authorization: Bearer t\r\n"), before[i]);
  }
}

TEST_F(GateTest, WithAPasswordOnlyTheProbeAndTheLoginAreOpen) {
  setPassword("pw");
  gated();
  EXPECT_EQ(auth_->currentMode(), authState::mode::password);
  EXPECT_EQ(serve("GET", "/healthz"), "HTTP/1.1 204 No Content\r\n\r\n");
  // The length counts bytes: 10 up to the text, 4 characters of 3 bytes each in UTF-8, 2 to close
  // and the line feed make 25.
  EXPECT_EQ(serve("GET", "/api/x"),
            "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json; charset=utf-8\r\n"
            "WWW-Authenticate: Bearer realm=\"noctwake\"\r\nContent-Length: 25\r\n\r\n{\"error\":\"需要登录\"}\n");
  // Outside the API the page itself is still sent, with its own body and type, but under status
  // 401.
  EXPECT_EQ(serve("GET", "/anything"),
            "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/html; charset=utf-8\r\n"
            "WWW-Authenticate: Bearer realm=\"noctwake\"\r\nContent-Length: 4\r\n\r\npage");
  EXPECT_EQ(login("wrong").substr(0, 25), "HTTP/1.1 401 Unauthorized");
  const std::string ok = login("pw");
  ASSERT_EQ(ok.substr(0, 23), "HTTP/1.1 204 No Content") << ok;
  const std::string cookie = cookieOf(ok);
  ASSERT_FALSE(cookie.empty()) << ok;
  EXPECT_EQ(serve("GET", "/api/x", cookie).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(serve("GET", "/", cookie).substr(0, 15), "HTTP/1.1 200 OK");
  // The session is kept on disk, tied to this password.
  const std::string sessions = readText(sessionsFile(env_));
  // 3 characters of "v1 " and 64 hexadecimal digits of a 32-byte digest. The digest covers the
  // hash without the file's line feed, hence the size less 1.
  EXPECT_EQ(sessions.substr(0, 3 + 64), "v1 " + toHex(secretDigest(readText(passwordFile(env_)).substr(
                                                         0, readText(passwordFile(env_)).size() - 1))));
}

TEST_F(GateTest, FiveFailuresAMinuteThenRetryAfter) {
  setPassword("pw");
  gated();
  // The failures fall at 0, 10, 20, 30 and 40 s, and the loop leaves the clock at 50 s. The right
  // password is then refused as well, until the first failure is 60 s old.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(login("wrong").substr(0, 12), "HTTP/1.1 401");
    steady_ += 10 * kSecond;
  }
  // The first failure was 50 s ago: it ages out in 10.
  std::string limited = login("pw");
  EXPECT_NE(limited.find("HTTP/1.1 429 Too Many Requests\r\n"), std::string::npos) << limited;
  EXPECT_NE(limited.find("\r\nRetry-After: 10\r\n"), std::string::npos) << limited;
  steady_ += 10 * kSecond;
  EXPECT_EQ(login("pw").substr(0, 12), "HTTP/1.1 204");
  // A success clears the count.
  EXPECT_EQ(login("wrong").substr(0, 12), "HTTP/1.1 401");
  // Had the success not cleared the count, the failures at 10, 20, 30, 40 and 60 s would be five
  // within the minute and this login would get 429.
  EXPECT_EQ(login("pw").substr(0, 12), "HTTP/1.1 204");
}

TEST_F(GateTest, SessionsEndWithTheirExpiryAndWithAPasswordChange) {
  setPassword("pw");
  gated();
  const std::string cookie = cookieOf(login("pw"));
  // One second before the end the session still holds, and using it renews it: the reply sets the
  // same cookie again, not a new secret.
  now_ += kSessionSeconds - 1;
  const std::string renewed = serve("GET", "/api/x", cookie);
  EXPECT_EQ(cookieOf(renewed), cookie);
  // Now nearly two lifetimes after the login, so 200 is possible only because of the renewal.
  now_ += kSessionSeconds - 1;
  EXPECT_EQ(serve("GET", "/api/x", cookie).substr(0, 12), "HTTP/1.1 200");
  // Even counted from the last request a full lifetime has passed; at the very second of expiry
  // the session is over.
  now_ += kSessionSeconds;
  EXPECT_EQ(serve("GET", "/api/x", cookie).substr(0, 12), "HTTP/1.1 401");

  const std::string fresh = cookieOf(login("pw"));
  // The old state goes before the new one is built, so the session can only come back from the
  // file.
  auth_.reset();
  gated();  // a restart keeps it
  EXPECT_EQ(serve("GET", "/api/x", fresh).substr(0, 12), "HTTP/1.1 200");
  setPassword("pw");  // the same password, hashed anew, is a change
  // The new salt gives another hash, whose digest no longer matches the one the sessions were
  // stored under.
  EXPECT_EQ(serve("GET", "/api/x", fresh).substr(0, 12), "HTTP/1.1 401");
}

TEST_F(GateTest, ABrokenPasswordFileClosesEverythingButTheProbe) {
  setPassword("pw");
  gated();
  const std::string cookie = cookieOf(login("pw"));
  // Written directly rather than through setPassword, so the clock has to be moved by hand for the
  // file to be looked at again.
  ASSERT_FALSE(writeSecretFile(passwordFile(env_), "garbage\n"));
  steady_ += kSecond;
  // An unreadable password must not count as no password: the mode is broken, not open, and
  // neither a valid cookie nor the right password gets through. Removing the file is what opens
  // the service.
  EXPECT_EQ(auth_->currentMode(), authState::mode::broken);
  EXPECT_EQ(serve("GET", "/api/x", cookie).substr(0, 12), "HTTP/1.1 503");
  EXPECT_EQ(serve("GET", "/").substr(0, 12), "HTTP/1.1 503");
  EXPECT_EQ(login("pw").substr(0, 12), "HTTP/1.1 503");
  EXPECT_EQ(serve("GET", "/healthz").substr(0, 12), "HTTP/1.1 204");
  ASSERT_FALSE(removeSecretFile(passwordFile(env_)));
  steady_ += kSecond;
  EXPECT_EQ(auth_->currentMode(), authState::mode::open);
}

}  // namespace
}  // namespace noctwake
