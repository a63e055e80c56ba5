// The password, the tokens and the sessions on disk, under the data folder.
// Each is a small text file of mode 0600, read only when it is a regular
// file that is not a link, and replaced by rename.
#ifndef NOCTWAKE_AUTH_AUTH_FILES_H_
#define NOCTWAKE_AUTH_AUTH_FILES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "proc/host_env.h"

namespace noctwake {

// Initialises libsodium (again: a no-op); aborts when the kernel gives no
// random bytes. Every function below that hashes or draws calls it.
void useSodium();

std::string passwordFile(const hostEnv& env);  // <VarDir>/password
std::string tokensFile(const hostEnv& env);    // <VarDir>/tokens
std::string sessionsFile(const hostEnv& env);  // <VarDir>/sessions

// A secret file's bytes. errnum is ENOENT when nothing is at the path; any
// other failure (a link, a folder, no permission, over 64 KiB) is an error
// with errnum set.
result<std::string> readSecretFile(const std::string& path, int& errnum);
// Replaces the file (never through a link) with one of mode 0600.
error writeSecretFile(const std::string& path, std::string_view data);
// Removes the file; nothing there is no error.
error removeSecretFile(const std::string& path);

// The password file: one argon2id hash string and a line feed.
result<std::string> parsePasswordFile(std::string_view text);
std::string formatPasswordFile(std::string_view hash);

// The hash of a token or a session id (BLAKE2b, 32 bytes, raw): both are 256
// random bits, so a fast hash is enough and the files never hold them.
std::string secretDigest(std::string_view secret);

struct storedToken {
  std::string Name;
  std::string Digest;  // secretDigest of the token, raw
  bool operator==(const storedToken&) const = default;
};

// "NAME HEX\n" per token. Names are 1 to 64 of A-Z a-z 0-9 . _ -.
bool validTokenName(std::string_view name);
result<std::vector<storedToken>> parseTokensFile(std::string_view text);
std::string formatTokensFile(const std::vector<storedToken>& tokens);

struct storedSession {
  std::string Digest;     // secretDigest of the session id, raw
  int64_t ExpiresAt = 0;  // Unix seconds
  bool operator==(const storedSession&) const = default;
};

// "v1 <password fingerprint hex>\n" then "HEX EXPIRY\n" per session. The
// fingerprint (secretDigest of the password hash) ties the sessions to the
// password they were opened with.
struct sessionsRecord {
  std::string Fingerprint;  // raw
  std::vector<storedSession> Sessions;
  bool operator==(const sessionsRecord&) const = default;
};
result<sessionsRecord> parseSessionsFile(std::string_view text);
std::string formatSessionsFile(const sessionsRecord& r);

// 32 bytes from the kernel as unpadded base64url (43 characters).
std::string randomSecret();

std::string toHex(std::string_view raw);

}  // namespace noctwake

#endif  // NOCTWAKE_AUTH_AUTH_FILES_H_
