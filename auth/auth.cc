/*
 * Decides for each request whether it may reach its route, and gives the command line its means to
 * change the password and the tokens. The gate first asks for the current mode, which rereads the
 * files when the last look is over a second old, then answers login and logout itself, checks
 * where writes come from, and last looks for a token or a session. Methods ending in Locked expect
 * mu_ to be held by the caller. The command line's functions touch files alone; a running service
 * notices through the file stamps, and a changed password fingerprint drops the sessions in
 * memory.
 */
#include "auth/auth.h"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <boost/asio/ip/address.hpp>

#include "base/log.h"
#include "history/history.h"
#include "json/json.h"
#include "json/json_read.h"
#include "service/api.h"
#include "service/reply.h"

namespace noctwake {

namespace {

constexpr std::size_t kMaxTrackedAddresses = 4096;

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only, whatever the locale, so other bytes must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Wall-clock seconds, used for session expiry because that must keep its meaning on disk across
// restarts. Failed logins are timed with steadySeconds instead, so setting the clock neither
// shortens nor extends a wait.
int64_t unixNow(const hostEnv& env) { return env.Now().UnixNano / kSecond; }

void tooMany(reply& r, int64_t seconds, std::string text) {
  writeError(r, newError(std::move(text)), 429);
  addHeader(r, "Retry-After", std::to_string(seconds));
}

}  // namespace

// Walks the pairs from left to right and returns the first whose name matches exactly, case
// included; pairs without '=' are skipped. For name b, the header `a=1; b="x"` gives x, with one
// pair of quotes removed. The result is a view into header, so it must not outlive it.
std::optional<std::string_view> cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    std::size_t semi = header.find(';');
    std::string_view pair = trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos || trim(pair.substr(0, eq)) != name) continue;
    std::string_view value = trim(pair.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

std::optional<std::string_view> bearerToken(std::string_view header) {
  header = trim(header);
  // The scheme is 6 characters and the separator must be a space, so the shortest header that can
  // match has 7. Trimming first means "Bearer " shrinks to 6 characters and is refused here.
  if (header.size() < 7 || !equalFold(header.substr(0, 6), "bearer") || header[6] != ' ') return std::nullopt;
  std::string_view token = trim(header.substr(7));
  if (token.empty()) return std::nullopt;
  return token;
}

// The body is cut at kBodyKeep before parsing, and an unknown member or anything but space after
// the record is an error. An empty password is not an error here; login answers that case with its
// own message.
result<std::string> decodeLogin(std::string_view body) {
  std::string password;
  const std::array<jsonField, 1> fields{{{"password", &password}}};
  if (error e = readJSONRecord(body.substr(0, kBodyKeep), fields, unknownMembers::reject, afterValue::onlySpace)) {
    return {{}, e};
  }
  return {std::move(password), {}};
}

std::string loginFailedEvent(const instant& at, std::string_view from) {
  std::string out;
  jsonObject o(out);
  o.text("at", formatTimestamp(at)).text("event", "loginFailed").text("from", from);
  o.close();
  return out;
}

//------------------------------------------------------------------------------
// The live state

// libsodium is first touched when a password is found: without one the
// service runs none of its code.
authState::authState(const hostEnv& env) : env_(env) {
  std::lock_guard lock(mu_);
  // The first look also gives checkedAt_ a real time. Its initial INT64_MIN would overflow in the
  // subtraction that currentMode makes.
  refreshLocked();
  if (mode_.load() == static_cast<int>(mode::broken)) logLine("password file: " + brokenText_);
}

int64_t authState::steadySeconds() const { return env_.Steady() / kSecond; }

// Within a second of the last look this reads two atomics and takes no lock, so ordinary requests
// do not queue on mu_. Otherwise it refreshes under the lock and returns what the files gave.
authState::mode authState::currentMode() {
  const int64_t now = env_.Steady();
  if (now - checkedAt_.load(std::memory_order_acquire) < kRecheckNanos) {
    return static_cast<mode>(mode_.load(std::memory_order_acquire));
  }
  std::lock_guard lock(mu_);
  refreshLocked();
  return static_cast<mode>(mode_.load());
}

namespace {

// What identifies a file's version without reading it.
template <class Stamp>
Stamp stampOf(const std::string& path) {
  Stamp s;
  struct stat st {};
  // lstat describes a link itself rather than its target, in line with readSecretFile, which
  // refuses links.
  if (::lstat(path.c_str(), &st) != 0) {
    // Absent, or unreadable: the latter reads again at once and fails there.
    s.Present = errno != ENOENT;
    // The -1 marks an entry that exists but cannot be examined. refreshLocked treats it as changed
    // on every look, whereas an absent file keeps 0 and equals a default stamp, so a service
    // without a password file never tries to read one.
    s.MtimeNs = errno == ENOENT ? 0 : -1;
    return s;
  }
  s.Present = true;
  s.Dev = st.st_dev;
  s.Ino = st.st_ino;
  s.Size = st.st_size;
  s.MtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * kSecond + st.st_mtim.tv_nsec;
  return s;
}

}  // namespace

// Rereads each file only when its stamp differs from the last one, with the exceptions noted
// below. The caller holds mu_. The password comes first, and sessions are reloaded only when its
// fingerprint changed; tokens do not depend on the password and are handled separately.
void authState::refreshLocked() {
  // Stamped before the reading starts, so requests that arrive meanwhile take the fast path in
  // currentMode with the previous mode instead of waiting for the lock.
  checkedAt_.store(env_.Steady(), std::memory_order_release);

  const std::string pwPath = passwordFile(env_);
  const fileStamp pw = stampOf<fileStamp>(pwPath);
  // An unreadable entry is looked at every time: it may have been mended.
  if (!(pw == passwordStamp_) || pw.MtimeNs == -1 || mode_.load() == static_cast<int>(mode::broken)) {
    passwordStamp_ = pw;
    // Kept to tell a new password from a file that was merely rewritten with the same hash: the
    // second changes the stamp but not the fingerprint, and the sessions stay.
    std::string before = fingerprint_;
    int errnum = 0;
    auto [text, err] = readSecretFile(pwPath, errnum);
    mode next = mode::open;
    hash_.clear();
    fingerprint_.clear();
    brokenText_.clear();
    // Only a file that is truly absent opens the service. Any other failure to read or parse gives
    // broken, so a damaged file or wrong permissions never switch the password off.
    if (err && errnum == ENOENT) {
      next = mode::open;
    } else if (err) {
      next = mode::broken;
      brokenText_ = err.text();
    } else {
      auto [hash, perr] = parsePasswordFile(text);
      if (perr) {
        next = mode::broken;
        brokenText_ = pwPath + "：" + perr.text();
      } else {
        next = mode::password;
        hash_ = std::move(hash);
        fingerprint_ = secretDigest(hash_);
      }
    }
    // Logs the change to broken only. A broken file is read again on every look, and without this
    // test it would add a line each time.
    if (next == mode::broken && mode_.load() != static_cast<int>(mode::broken)) {
      logLine("password file: " + brokenText_);
    }
    mode_.store(static_cast<int>(next), std::memory_order_release);
    // Covers every change: a first password loads its sessions, another password replaces them,
    // and a removed or broken one clears them. The file on disk is left alone, so when a broken
    // password file is restored with the same hash, its unexpired sessions come back.
    if (fingerprint_ != before) {
      sessions_.clear();
      if (next == mode::password) loadSessionsLocked();
    }
  }

  const std::string tokPath = tokensFile(env_);
  const fileStamp tk = stampOf<fileStamp>(tokPath);
  if (!(tk == tokensStamp_) || tk.MtimeNs == -1) {
    tokensStamp_ = tk;
    // Cleared before reading, so a file that is gone, unreadable or malformed leaves no token
    // valid rather than the previous ones.
    tokens_.clear();
    int errnum = 0;
    auto [text, err] = readSecretFile(tokPath, errnum);
    if (err && errnum != ENOENT) {
      logLine("tokens file: " + err.text());
    } else if (!err) {
      auto [tokens, perr] = parseTokensFile(text);
      if (perr) logLine("tokens file: " + tokPath + "：" + perr.text());
      tokens_ = std::move(tokens);
    }
  }
}

void authState::loadSessionsLocked() {
  int errnum = 0;
  auto [text, err] = readSecretFile(sessionsFile(env_), errnum);
  if (err) {
    if (errnum != ENOENT) logLine("sessions file: " + err.text());
    return;
  }
  auto [record, perr] = parseSessionsFile(text);
  if (perr) {
    logLine("sessions file: " + sessionsFile(env_) + ": " + perr.text() + "; every session ends");
    return;
  }
  // Sessions of another password end with it.
  if (record.Fingerprint.size() != fingerprint_.size() ||
      sodium_memcmp(record.Fingerprint.data(), fingerprint_.data(), fingerprint_.size()) != 0) {
    return;
  }
  const int64_t now = unixNow(env_);
  for (storedSession& s : record.Sessions) {
    // Besides expired sessions, this drops those that end more than 30 days from now. No session
    // is ever given longer than that, so such an entry means the clock went back or the file was
    // edited.
    if (s.ExpiresAt > now && s.ExpiresAt <= now + kSessionSeconds) sessions_[std::move(s.Digest)] = s.ExpiresAt;
  }
}

// Drops expired sessions, then those closest to expiry until kMaxSessions remain: with 65 live
// ones, the one that ends first goes. Both steps erase from sessions_, so an iterator held by the
// caller may be invalid afterwards. A failed write is logged and the sessions in memory stay
// usable, though a restart would not find them.
error authState::saveSessionsLocked() {
  const int64_t now = unixNow(env_);
  std::erase_if(sessions_, [now](const auto& s) { return s.second <= now; });
  while (sessions_.size() > kMaxSessions) {
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    sessions_.erase(oldest);
  }
  sessionsRecord r{fingerprint_, {}};
  for (const auto& [digest, expires] : sessions_) r.Sessions.push_back({digest, expires});
  error e = writeSecretFile(sessionsFile(env_), formatSessionsFile(r));
  if (e) logLine("sessions file: " + e.text());
  return e;
}

// The address that login limits and logs. Only a loopback peer may name another client, and then
// the last entry of X-Forwarded-For counts, as that is the one the nearest proxy appends; earlier
// entries can be whatever the client sent. An entry that does not parse falls back to the peer.
std::string authState::clientAddress(const request& req) const {
  std::string_view peer = req.peer();
  // A proxy on this machine passes the client on; nobody else is believed.
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(peer), ec);
  if (!ec && addr.is_loopback()) {
    if (auto fwd = req.header("X-Forwarded-For")) {
      std::string_view last = *fwd;
      std::size_t comma = last.rfind(',');
      if (comma != std::string_view::npos) last = last.substr(comma + 1);
      auto client = boost::asio::ip::make_address(std::string(trim(last)), ec);
      if (!ec) return client.to_string();
    }
  }
  return std::string(peer);
}

namespace {

// Addresses of one IPv6 network (/64) count as one client.
std::string limitKey(const std::string& address) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(address, ec);
  if (ec || !addr.is_v6()) return address;
  auto bytes = addr.to_v6().to_bytes();
  // Bytes 0 to 7 are the network and 8 to 15 the host. Zeroing the host part gives every address
  // of a /64 the same key, so changing the host part does not earn fresh attempts.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace

// Both now and the stored times are steady seconds. With failures at 100, 110, 120, 130 and 140, a
// try at 150 must wait 100 + 60 - 150 = 10 seconds; at 160 the first one has aged out, four remain
// and the answer is 0.
int64_t authState::retryAfterLocked(const std::string& address, int64_t now) {
  auto it = failures_.find(limitKey(address));
  if (it == failures_.end()) {
    // Past the cap on addresses followed, new ones wait for old ones to age out.
    return failures_.size() >= kMaxTrackedAddresses ? kFailureWindow : 0;
  }
  std::deque<int64_t>& at = it->second.At;
  while (!at.empty() && at.front() <= now - kFailureWindow) at.pop_front();
  if (static_cast<int>(at.size()) < kFailureLimit) return 0;
  // At least 1, because callers take 0 to mean that the address may try now.
  return std::max<int64_t>(1, at.front() + kFailureWindow - now);
}

// Takes mu_ itself, so the caller must not hold it. The log line and the history entry are written
// after the lock is released, which keeps that output from holding up other requests.
void authState::recordFailure(const std::string& address, int64_t now) {
  bool toHistory = false;
  int count = 0;
  {
    std::lock_guard lock(mu_);
    if (failures_.size() >= kMaxTrackedAddresses) {
      std::erase_if(failures_, [now](const auto& f) {
        return f.second.At.empty() || f.second.At.back() <= now - kFailureWindow;
      });
    }
    failures& f = failures_[limitKey(address)];
    f.At.push_back(now);
    while (static_cast<int>(f.At.size()) > kFailureLimit) f.At.pop_front();
    count = static_cast<int>(f.At.size());
    // The history keeps one failure per client a minute; the log keeps each.
    if (now - f.RecordedAt >= kFailureWindow) {
      f.RecordedAt = now;
      toHistory = true;
    }
  }
  logLine("login failed: wrong password from " + address +
          (count >= kFailureLimit ? "; further logins from it wait a minute" : ""));
  if (toHistory) (void)appendHistory(env_, loginFailedEvent(env_.Now(), address));
}

// Builds the cookie for login and renewal, and with an empty value and maxAge 0 the one that makes
// a browser delete it. Name and Path must stay the same in both uses, since a browser replaces a
// cookie only when they match.
std::string authState::cookieHeader(const request& req, std::string_view value, int64_t maxAge) const {
  std::string c(kSessionCookie);
  c += '=';
  c += value;
  c += "; Path=/; Max-Age=" + std::to_string(maxAge) + "; HttpOnly; SameSite=Strict";
  // A proxy that ends TLS says so; a plain connection cannot carry Secure.
  bool tls = false;
  if (auto proto = req.header("X-Forwarded-Proto")) tls = equalFold(trim(*proto), "https");
  if (auto fwd = req.header("Forwarded"); fwd && !tls) {
    std::string lower(*fwd);
    std::transform(lower.begin(), lower.end(), lower.begin(), lowerASCII);
    tls = lower.find("proto=https") != std::string::npos;
  }
  if (tls) c += "; Secure";
  return c;
}

// A bearer token decides alone: when one is sent and does not match, the cookie is not tried.
// Otherwise the cookie's digest is looked up in sessions_, which holds digests and never the ids
// themselves.
bool authState::authenticated(reply& r, const request& req) {
  if (auto h = req.header("Authorization")) {
    if (auto token = bearerToken(*h)) {
      const std::string digest = secretDigest(*token);
      std::lock_guard lock(mu_);
      bool match = false;
      for (const storedToken& t : tokens_) {
        // No early exit on a match, so the time taken does not tell which token matched. Both
        // digests are 32 bytes: parseTokensFile accepts no other size.
        match |= sodium_memcmp(t.Digest.data(), digest.data(), digest.size()) == 0;
      }
      return match;
    }
  }
  auto cookies = req.header("Cookie");
  if (!cookies) return false;
  auto id = cookieValue(*cookies, kSessionCookie);
  if (!id || id->empty()) return false;
  const std::string digest = secretDigest(*id);
  const int64_t now = unixNow(env_);
  std::lock_guard lock(mu_);
  auto it = sessions_.find(digest);
  if (it == sessions_.end()) return false;
  if (it->second <= now) {
    sessions_.erase(it);
    (void)saveSessionsLocked();
    return false;
  }
  // A session opened at second 0 ends at 2592000. Used at 86400 it has exactly 29 days left and is
  // not renewed; at 86401 it has 2505599 seconds left and gets a full 30 days again. The id stays
  // the same, and the browser needs the cookie again to learn the new Max-Age.
  if (it->second - now < kRenewBelowSeconds) {
    it->second = now + kSessionSeconds;
    (void)saveSessionsLocked();
    addHeader(r, "Set-Cookie", cookieHeader(req, *id, kSessionSeconds));
  }
  return true;
}

// Answers in two steps: what the headers can decide is refused at once, and the rest waits in
// ReadBody until the body has arrived. The gate calls this before its own origin checks, so they
// are made here.
void authState::login(reply& r, const request& req) {
  if (req.Method != "POST") return writePlainError(r, "method not allowed", 405);
  error err = crossSiteCheck(req);
  if (!err) err = hostNameCheck(req, env_);
  if (err) return writeError(r, err, 403);
  std::string address = clientAddress(req);
  {
    std::lock_guard lock(mu_);
    if (int64_t wait = retryAfterLocked(address, steadySeconds())) {
      return tooMany(r, wait, "登录失败次数过多，请 " + std::to_string(wait) + " 秒后再试");
    }
  }
  r.ReadBody = [this, address = std::move(address)](reply& out, const request& body) {
    auto [password, e] = decodeLogin(body.Body);
    if (e) return writeError(out, newError("请求格式不正确"), 400);
    if (password.empty()) return writeError(out, newError("请输入密码"), 400);
    // One hash at a time, whoever asks: a flood costs one core at most.
    std::unique_lock hashing(hashing_, std::try_to_lock);
    if (!hashing.owns_lock()) {
      sodium_memzero(password.data(), password.size());
      return tooMany(out, 1, "正在核对另一次登录，请稍后再试");
    }
    std::string hash, fingerprint;
    {
      std::lock_guard lock(mu_);
      // Looks at the files without regard to the one-second interval, so that a login is checked
      // against the password as it is now.
      refreshLocked();
      if (mode_.load() == static_cast<int>(mode::broken)) {
        return writeError(out, newError("密码文件无法使用，无法登录：" + brokenText_), 503);
      }
      // Asked again because several requests may pass the first check before their bodies arrive,
      // and some of them may have failed since.
      if (int64_t wait = retryAfterLocked(address, steadySeconds())) {
        return tooMany(out, wait, "登录失败次数过多，请 " + std::to_string(wait) + " 秒后再试");
      }
      // Copies, so that the slow verification runs without mu_ and other requests can still be
      // authenticated. hashing_ is taken before mu_ here; taking them in the opposite order
      // elsewhere could deadlock.
      hash = hash_;
      fingerprint = fingerprint_;
    }
    // The hash is empty when the password file has gone since the gate ran; the login then fails
    // without any hashing.
    const bool ok = !hash.empty() && crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
    sodium_memzero(password.data(), password.size());
    hashing.unlock();
    if (!ok) {
      recordFailure(address, steadySeconds());
      return writeError(out, newError("密码不正确"), 401);
    }
    const std::string id = randomSecret();
    {
      std::lock_guard lock(mu_);
      // The password changed while it was checked: the old one opens nothing.
      if (fingerprint != fingerprint_) return writeError(out, newError("密码不正确"), 401);
      // A success forgets the client's earlier failures, so the count starts again from zero.
      failures_.erase(limitKey(address));
      sessions_[secretDigest(id)] = unixNow(env_) + kSessionSeconds;
      (void)saveSessionsLocked();
    }
    out.Status = 204;
    addHeader(out, "Set-Cookie", cookieHeader(body, id, kSessionSeconds));
  };
}

// Needs no valid session: an unknown or missing cookie still gets 204 and a cookie that clears the
// browser's. The file is rewritten only when a session was really removed.
void authState::logout(reply& r, const request& req) {
  if (req.Method != "POST") return writePlainError(r, "method not allowed", 405);
  error err = crossSiteCheck(req);
  if (!err) err = hostNameCheck(req, env_);
  if (err) return writeError(r, err, 403);
  if (auto cookies = req.header("Cookie")) {
    if (auto id = cookieValue(*cookies, kSessionCookie); id && !id->empty()) {
      std::lock_guard lock(mu_);
      if (sessions_.erase(secretDigest(*id)) > 0) (void)saveSessionsLocked();
    }
  }
  r.Status = 204;
  addHeader(r, "Set-Cookie", cookieHeader(req, "", 0));
}

// Returning false passes the request on to its route. With no password, login and logout are not
// handled here either. In broken mode they still run ahead of the general 503: logout works, and
// login reports why the file cannot be used.
bool authState::gate(reply& r, const request& req, const route& matched) {
  const mode m = currentMode();
  if (m == mode::open || matched.Pattern == "/healthz") return false;
  if (req.Path == "/api/login") {
    login(r, req);
    return true;
  }
  if (req.Path == "/api/logout") {
    logout(r, req);
    return true;
  }
  // Where a request comes from is checked before who sends it.
  if (req.Method != "GET" && req.Method != "HEAD") {
    error err = crossSiteCheck(req);
    if (!err) err = hostNameCheck(req, env_);
    if (err) {
      writeError(r, err, 403);
      return true;
    }
  }
  const bool page = matched.Pattern == "/";
  if (m == mode::broken) {
    std::string why;
    {
      std::lock_guard lock(mu_);
      why = brokenText_;
    }
    error e = newError("密码文件无法使用，谁都无法登录：" + why + "；请用 noctwake password 重新设置");
    if (page) {
      matched.Handler(r, req);
      if (r.Status == 200) r.Status = 503;
    } else {
      writeError(r, e, 503);
    }
    return true;
  }
  if (authenticated(r, req)) return false;
  if (page) {
    // The page itself, which shows its login form when the API says 401.
    matched.Handler(r, req);
    // Only a plain 200 is changed, so another status set by the page's handler reaches the client
    // as it is.
    if (r.Status == 200) r.Status = 401;
  } else {
    writeError(r, newError("需要登录"), 401);
  }
  addHeader(r, "WWW-Authenticate", "Bearer realm=\"noctwake\"");
  return true;
}

void installAuthGate(routeTable& t, authState& state) {
  t.Gate = [&state](reply& r, const request& req, const route& matched) { return state.gate(r, req, matched); };
}

//------------------------------------------------------------------------------
// The command line's side

result<bool> passwordIsSet(const hostEnv& env) {
  int errnum = 0;
  auto [text, err] = readSecretFile(passwordFile(env), errnum);
  if (err && errnum == ENOENT) return {false, {}};
  if (err) return {false, err};
  if (auto [hash, perr] = parsePasswordFile(text); perr) return {false, wrapf(passwordFile(env) + "：", perr)};
  return {true, {}};
}

// crypto_pwhash_str draws a new salt each time, so even setting the same password again gives
// another hash and fingerprint, and a running service drops its sessions. The cost parameters are
// part of the hash string, which is why verification needs none.
error setPassword(const hostEnv& env, std::string_view password) {
  useSodium();
  if (password.empty()) return newError("密码不能为空");
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return newError("计算密码散列失败（内存不足）");
  }
  // The sessions go first: the new password's file must never meet old ones.
  if (error e = removeSecretFile(sessionsFile(env))) return e;
  return writeSecretFile(passwordFile(env), formatPasswordFile(hash));
}

error removePassword(const hostEnv& env) {
  if (error e = removeSecretFile(sessionsFile(env))) return e;
  return removeSecretFile(passwordFile(env));
}

namespace {

// An absent file is an empty list, but one that does not parse is an error. addToken and
// revokeToken stop there, so they never replace a damaged file with a shorter list.
result<std::vector<storedToken>> loadTokens(const hostEnv& env) {
  int errnum = 0;
  auto [text, err] = readSecretFile(tokensFile(env), errnum);
  if (err && errnum == ENOENT) return {{}, {}};
  if (err) return {{}, err};
  auto [tokens, perr] = parseTokensFile(text);
  if (perr) return {{}, wrapf(tokensFile(env) + "：", perr)};
  return {std::move(tokens), {}};
}

}  // namespace

result<std::string> addToken(const hostEnv& env, std::string_view name) {
  useSodium();
  if (!validTokenName(name)) return {{}, newError("令牌名称只能由字母、数字和 . _ - 组成（最多 64 个字符，不以 - 开头）")};
  auto [tokens, err] = loadTokens(env);
  if (err) return {{}, err};
  for (const storedToken& t : tokens) {
    if (t.Name == name) return {{}, newError("已有名为 " + std::string(name) + " 的令牌；如需更换，请先吊销")};
  }
  // The digest covers the prefix too, so a client must send the whole text. Only the digest is
  // stored, and the returned string is the one chance to see the token.
  std::string token = "nwt_" + randomSecret();
  tokens.push_back({std::string(name), secretDigest(token)});
  if (error e = writeSecretFile(tokensFile(env), formatTokensFile(tokens))) return {{}, e};
  return {std::move(token), {}};
}

result<std::vector<std::string>> tokenNames(const hostEnv& env) {
  auto [tokens, err] = loadTokens(env);
  if (err) return {{}, err};
  std::vector<std::string> names;
  for (const storedToken& t : tokens) names.push_back(t.Name);
  return {std::move(names), {}};
}

error revokeToken(const hostEnv& env, std::string_view name) {
  auto [tokens, err] = loadTokens(env);
  if (err) return err;
  // The size before and after tells whether the name existed. Revoking the last token writes an
  // empty file, which parseTokensFile accepts as no tokens.
  const std::size_t before = tokens.size();
  std::erase_if(tokens, [name](const storedToken& t) { return t.Name == name; });
  if (tokens.size() == before) return newError("没有名为 " + std::string(name) + " 的令牌");
  return writeSecretFile(tokensFile(env), formatTokensFile(tokens));
}

}  // namespace noctwake
