/*
 * Reads, writes and parses the small files that hold the password hash, the token digests and the
 * sessions. Reading and parsing are separate steps, so callers can tell an absent file, reported
 * through errnum, from one with bad content. Each parser refuses the whole file at the first bad
 * line instead of returning part of it, and each format function produces what its parser accepts.
 * Writes go to a temporary file that is then renamed, so a reader sees the old content or the new.
 */
#include "auth/auth_files.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "base/file_write.h"
#include "base/log.h"

namespace noctwake {

namespace {

// Ample for what is stored: 64 sessions at 76 bytes a line, with ten-digit expiries, and a first
// line of 68 bytes make 4932.
constexpr std::size_t kSecretFileMax = 64 * 1024;
// Sets both the hash length and the number of hex digits the parsers expect, so changing it makes
// existing token and session files unreadable.
constexpr std::size_t kDigestSize = 32;

// Accepts exactly 64 lowercase digits, as toHex writes them: "a3" becomes 10 * 16 + 3 = 163. On
// false, raw may be partly filled and must not be used.
bool fromHex(std::string_view hex, std::string& raw) {
  if (hex.size() != 2 * kDigestSize) return false;
  raw.assign(kDigestSize, '\0');
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < kDigestSize; ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    raw[i] = static_cast<char>(hi * 16 + lo);
  }
  return true;
}

// The lines of a file that ends in a line feed (or is empty).
bool splitLines(std::string_view text, std::vector<std::string_view>& lines) {
  // A missing final line feed means the last line may have been cut short, so the file is refused.
  // The lines are views into text, which must outlive them.
  if (!text.empty() && text.back() != '\n') return false;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return true;
}

// "/a/b" gives "/a", "/b" gives "/" and "b" gives ".".
std::string dirOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void useSodium() {
  if (sodium_init() < 0) {
    logLine("libsodium: initialisation failed");
    std::abort();
  }
}

std::string passwordFile(const hostEnv& env) { return env.VarDir + "/password"; }
std::string tokensFile(const hostEnv& env) { return env.VarDir + "/tokens"; }
std::string sessionsFile(const hostEnv& env) { return env.VarDir + "/sessions"; }

result<std::string> readSecretFile(const std::string& path, int& errnum) {
  errnum = 0;
  int fd;
  do {
    // O_NOFOLLOW makes a link at the path fail, and O_NONBLOCK keeps the open from hanging on a
    // FIFO before the check for a regular file can refuse it.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    errnum = errno;
    return {{}, pathError("open", path, errnum)};
  }
  struct stat st {};
  error err;
  std::string out;
  // Examines the open descriptor rather than the path, so the checks apply to the very file that
  // is read below.
  if (::fstat(fd, &st) != 0) {
    errnum = errno;
    err = pathError("stat", path, errnum);
  } else if (!S_ISREG(st.st_mode)) {
    errnum = EINVAL;
    err = newError("open " + path + ": not a regular file");
  } else if (static_cast<std::size_t>(st.st_size) > kSecretFileMax) {
    errnum = EFBIG;
    err = pathError("read", path, EFBIG);
  } else {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        errnum = errno;
        err = pathError("read", path, errnum);
        break;
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      // Checked again while reading, since the file may have grown after fstat.
      if (out.size() > kSecretFileMax) {
        errnum = EFBIG;
        err = pathError("read", path, EFBIG);
        break;
      }
    }
  }
  ::close(fd);
  if (err) return {{}, err};
  return {std::move(out), {}};
}

error writeSecretFile(const std::string& path, std::string_view data) {
  // Beside the target, because rename replaces a file in one step only within the same file
  // system.
  const std::string temp = path + ".tmp";
  if (error e = writeTempFile(temp, data)) return e;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved first, as unlink may overwrite errno.
    int e = errno;
    (void)::unlink(temp.c_str());
    return newError("rename " + temp + " " + path + ": " + errnoText(e));
  }
  syncDir(dirOf(path));
  return {};
}

error removeSecretFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return pathError("remove", path, errno);
  syncDir(dirOf(path));
  return {};
}

result<std::string> parsePasswordFile(std::string_view text) {
  useSodium();
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // The library takes a C string, hence a copy with a terminator; a NUL inside would hide whatever
  // follows it, so it is refused. An empty file fails the prefix test and counts as broken, not as
  // having no password.
  const std::string hash(text);
  // The library reads the parameters it would verify with: a string it
  // cannot read, or another algorithm's, is refused.
  if (hash.size() >= crypto_pwhash_STRBYTES || hash.find('\0') != std::string::npos ||
      hash.compare(0, sizeof crypto_pwhash_argon2id_STRPREFIX - 1, crypto_pwhash_argon2id_STRPREFIX) != 0 ||
      crypto_pwhash_str_needs_rehash(hash.c_str(), 1, crypto_pwhash_MEMLIMIT_MIN) == -1) {
    return {{}, newError("不是 argon2id 密码散列")};
  }
  return {hash, {}};
}

std::string formatPasswordFile(std::string_view hash) { return std::string(hash) + "\n"; }

// Unkeyed and without salt, so the same input always gives the same digest. Sessions are looked up
// by it, and the password's fingerprint relies on it.
std::string secretDigest(std::string_view secret) {
  useSodium();
  std::string out(kDigestSize, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), out.size(),
                     reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), nullptr, 0);
  return out;
}

std::string toHex(std::string_view raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  // As unsigned char, since a negative char would give a negative index after the shift.
  for (unsigned char c : raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Spaces are excluded, which lets parseTokensFile take the first space of a line as the end of the
// name.
bool validTokenName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return name[0] != '-';
}

result<std::vector<storedToken>> parseTokensFile(std::string_view text) {
  std::vector<std::string_view> lines;
  std::vector<storedToken> out;
  if (!splitLines(text, lines)) return {{}, newError("最后一行不完整")};
  for (std::string_view line : lines) {
    std::size_t sp = line.find(' ');
    storedToken t;
    if (sp == std::string_view::npos || !validTokenName(line.substr(0, sp)) ||
        !fromHex(line.substr(sp + 1), t.Digest)) {
      return {{}, newError("有一行不是“名称 散列”")};
    }
    t.Name = line.substr(0, sp);
    // Names must be unique because revokeToken removes by name. The repeated scan stays small: a
    // line has at least 67 bytes, so 64 KiB holds at most 978 tokens.
    for (const storedToken& seen : out) {
      if (seen.Name == t.Name) return {{}, newError("名称 " + t.Name + " 出现了两次")};
    }
    out.push_back(std::move(t));
  }
  return {std::move(out), {}};
}

std::string formatTokensFile(const std::vector<storedToken>& tokens) {
  std::string out;
  for (const storedToken& t : tokens) out += t.Name + " " + toHex(t.Digest) + "\n";
  return out;
}

// The first line is required, so an empty file is an error here, unlike an empty tokens file.
// Expiries are only parsed; loadSessionsLocked decides which sessions still count.
result<sessionsRecord> parseSessionsFile(std::string_view text) {
  std::vector<std::string_view> lines;
  sessionsRecord r;
  if (!splitLines(text, lines) || lines.empty() || lines[0].substr(0, 3) != "v1 " ||
      !fromHex(lines[0].substr(3), r.Fingerprint)) {
    return {{}, newError("bad sessions file")};
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::size_t sp = line.find(' ');
    storedSession s;
    if (sp == std::string_view::npos || !fromHex(line.substr(0, sp), s.Digest)) return {{}, newError("bad session line")};
    std::string_view num = line.substr(sp + 1);
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), s.ExpiresAt);
    // The number must fill the rest of the line: for "123x" from_chars stops at the x, end falls
    // short and the file is refused.
    if (ec != std::errc() || end != num.data() + num.size() || num.empty()) return {{}, newError("bad session line")};
    r.Sessions.push_back(std::move(s));
  }
  return {std::move(r), {}};
}

std::string formatSessionsFile(const sessionsRecord& r) {
  std::string out = "v1 " + toHex(r.Fingerprint) + "\n";
  for (const storedSession& s : r.Sessions) out += toHex(s.Digest) + " " + std::to_string(s.ExpiresAt) + "\n";
  return out;
}

std::string randomSecret() {
  useSodium();
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  // 32 bytes are ten groups of 3, giving 40 characters, and 2 bytes left over, giving 3 more; the
  // array also has room for the terminator. The URL-safe alphabet has no ';', '=' or quote, so the
  // text fits a cookie as it is.
  char text[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, raw, sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  sodium_memzero(raw, sizeof raw);
  return text;
}

}  // namespace noctwake
