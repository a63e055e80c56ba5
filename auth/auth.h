// The optional password: with none set the service is as open as ever; with
// one, every route but the health probe and the login needs a session
// cookie or a token. This object owns the live state (sessions, failed
// logins); the files are its record.
#ifndef NOCTWAKE_AUTH_AUTH_H_
#define NOCTWAKE_AUTH_AUTH_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth_files.h"
#include "base/error.h"
#include "http/http.h"
#include "http/router.h"
#include "proc/host_env.h"

namespace noctwake {

inline constexpr std::string_view kSessionCookie = "noctwake_session";
inline constexpr int64_t kSessionSeconds = 30 * 24 * 3600;
// A session's expiry moves back to 30 days when it is used with less than
// this left: at most one renewal (a file write, a Set-Cookie) a day.
inline constexpr int64_t kRenewBelowSeconds = 29 * 24 * 3600;
inline constexpr std::size_t kMaxSessions = 64;
inline constexpr int kFailureLimit = 5;        // failed logins per client address
inline constexpr int64_t kFailureWindow = 60;  // seconds
inline constexpr int64_t kRecheckNanos = 1'000'000'000;  // the files are looked at once a second at most

// The value of the named cookie in a Cookie header, or nothing.
std::optional<std::string_view> cookieValue(std::string_view header, std::string_view name);
// The token of "Bearer <token>" (scheme in any case), or nothing.
std::optional<std::string_view> bearerToken(std::string_view header);
// The password of a login body {"password": "..."}; an error for any other body.
result<std::string> decodeLogin(std::string_view body);

class authState {
 public:
  explicit authState(const hostEnv& env);

  // The gate before routing (routeTable::Gate): true when it answered.
  bool gate(reply& r, const request& req, const route& matched);

  // What the files say now: no password, one, or a file that does not read
  // (then nothing but /healthz is served).
  enum class mode { open, password, broken };
  mode currentMode();

 private:
  struct failures {
    std::deque<int64_t> At;  // steady seconds of the failures within the window
    int64_t RecordedAt = -kFailureWindow;  // the last one put in the history
  };
  struct fileStamp {
    bool Present = false;
    dev_t Dev = 0;
    ino_t Ino = 0;
    off_t Size = 0;
    int64_t MtimeNs = 0;
    bool operator==(const fileStamp&) const = default;
  };

  void refreshLocked();
  void loadSessionsLocked();
  error saveSessionsLocked();
  void login(reply& r, const request& req);
  void logout(reply& r, const request& req);
  // True when the request carries a valid session or token; adds a renewed
  // cookie to r when due.
  bool authenticated(reply& r, const request& req);
  std::string clientAddress(const request& req) const;
  // Seconds until the address may try again; 0 when it may now.
  int64_t retryAfterLocked(const std::string& address, int64_t now);
  void recordFailure(const std::string& address, int64_t now);
  std::string cookieHeader(const request& req, std::string_view value, int64_t maxAge) const;
  int64_t steadySeconds() const;

  const hostEnv& env_;
  std::atomic<int> mode_{static_cast<int>(mode::open)};
  std::atomic<int64_t> checkedAt_{INT64_MIN};  // steady nanoseconds of the last look at the files

  std::mutex mu_;  // everything below
  fileStamp passwordStamp_, tokensStamp_;
  std::string hash_;         // the password's argon2id string
  std::string fingerprint_;  // secretDigest(hash_)
  std::string brokenText_;   // why the password file does not read
  std::vector<storedToken> tokens_;
  std::map<std::string, int64_t> sessions_;  // digest to expiry (Unix seconds)
  std::map<std::string, failures> failures_;

  std::mutex hashing_;  // held while a password hash is computed
};

// Installs the gate on the table; state must outlive it.
void installAuthGate(routeTable& t, authState& state);

// For the command line: whether a password is set (an error when its file
// does not read), set one, remove it. Setting or removing ends every session.
result<bool> passwordIsSet(const hostEnv& env);
error setPassword(const hostEnv& env, std::string_view password);
error removePassword(const hostEnv& env);

// Tokens: a new one (its text, shown once), the names, revoking by name.
result<std::string> addToken(const hostEnv& env, std::string_view name);
result<std::vector<std::string>> tokenNames(const hostEnv& env);
error revokeToken(const hostEnv& env, std::string_view name);

// The history's event for a failed login.
std::string loginFailedEvent(const instant& at, std::string_view from);

}  // namespace noctwake

#endif  // NOCTWAKE_AUTH_AUTH_H_
