/*
 * Checks the text forms of the password, token and session files, the reading and writing of the
 * files that hold them, and the random secrets. The format tests work on strings: a value is
 * formatted, parsed back and compared, then damaged texts must give an error. The file test works
 * in a temporary directory, where readSecretFile meets a link, a directory, a fifo and an
 * oversized file. libsodium has to be initialised before it hashes, so hashOf and the last test
 * call sodium_init themselves.
 */
#include "auth/auth_files.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace noctwake {
namespace {

// The salt is random, so two calls with the same password give different strings. The lowest cost
// limits keep the tests quick. libsodium ends the text with a NUL, which the conversion from the
// array to std::string relies on.
std::string hashOf(std::string_view password) {
  char hash[crypto_pwhash_STRBYTES];
  // sodium_init returns 1 when an earlier test has already run it, so a negative value alone is a
  // failure.
  EXPECT_EQ(sodium_init() < 0, false);
  EXPECT_EQ(crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_MIN,
                              crypto_pwhash_MEMLIMIT_MIN),
            0);
  return hash;
}

TEST(PasswordFileTest, OnlyAnArgon2idHashReads) {
  const std::string hash = hashOf("x");
  EXPECT_EQ(parsePasswordFile(formatPasswordFile(hash)).value, hash);
  EXPECT_EQ(parsePasswordFile(hash).value, hash);  // the line feed is optional
  // Among the refused texts are a hash cut short, other hash schemes, a second line feed and 200
  // characters, more than crypto_pwhash_STRBYTES. The explicit length 11 keeps the NUL after the
  // ten characters of "$argon2id$"; without it the string would end before the NUL.
  const std::string bad[] = {
      "",
      "\n",
      "hunter2\n",
      hash.substr(0, hash.size() - 10) + "\n",
      "$argon2i$v=19$m=65536,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g\n",
      "$2b$12$abcdefghijklmnopqrstuu1234567890123456789012345678901\n",
      hash + "\n\n",
      std::string("$argon2id$\0", 11),
      std::string(200, 'a'),
  };
  for (const std::string& text : bad) {
    EXPECT_TRUE(parsePasswordFile(text).err) << text;
  }
}

TEST(TokensFileTest, RoundTripAndRefusals) {
  const std::vector<storedToken> tokens{{"ci", secretDigest("a")}, {"backup.host-1_x", secretDigest("b")}};
  auto [back, err] = parseTokensFile(formatTokensFile(tokens));
  ASSERT_FALSE(err);
  EXPECT_EQ(back, tokens);
  EXPECT_TRUE(parseTokensFile("").value.empty());
  const std::string hex = toHex(secretDigest("a"));
  // The refused lines lack the final line feed, have 63 digits instead of 64, a space in, before
  // or after the fields, a repeated name, no digest, a name starting with a hyphen, or digits that
  // are not hexadecimal.
  for (const std::string& text : std::vector<std::string>{"ci " + hex, "ci " + hex.substr(1) + "\n", "c i " + hex + "\n", " " + hex + "\n",
                                  "ci " + hex + " \n", "ci " + hex + "\nci " + hex + "\n", "ci\n",
                                  "-x " + hex + "\n", "ci " + std::string(64, 'G') + "\n"}) {
    EXPECT_TRUE(parseTokensFile(text).err) << text;
  }
}

TEST(TokensFileTest, Names) {
  // The two sides of the length limit: 64 characters pass, 65 do not.
  const std::string longest(64, 'x'), tooLong(65, 'x');
  for (std::string_view ok : std::vector<std::string_view>{"a", "ci", "A.b_c-1", longest}) {
    EXPECT_TRUE(validTokenName(ok)) << ok;
  }
  for (std::string_view bad : std::vector<std::string_view>{"", "-a", "a b", "a/b", "..\n", "é", "--list", tooLong}) {
    EXPECT_FALSE(validTokenName(bad)) << bad;
  }
}

TEST(SessionsFileTest, RoundTripAndRefusals) {
  // The expiry of 1, a second after the epoch, shows that parsing does not drop sessions that have
  // long expired.
  const sessionsRecord r{secretDigest("hash"), {{secretDigest("s1"), 1797319800}, {secretDigest("s2"), 1}}};
  auto [back, err] = parseSessionsFile(formatSessionsFile(r));
  ASSERT_FALSE(err);
  EXPECT_EQ(back, r);
  // A valid first line, so that the refusals built on it fail for their session line. "v1 " is
  // three characters, hence substr(3) swaps the version alone. The last text has more nines than a
  // 64-bit integer can hold.
  const std::string fp = "v1 " + toHex(secretDigest("hash")) + "\n";
  const std::string s = toHex(secretDigest("s1"));
  for (const std::string& text : std::vector<std::string>{std::string(), std::string("v1\n"), "v2 " + fp.substr(3), fp + s + "\n",
                                  fp + s + " \n", fp + s + " 12x\n", fp + s + " 1", fp + s.substr(2) + " 1\n",
                                  fp + s + " 99999999999999999999999\n"}) {
    EXPECT_TRUE(parseSessionsFile(text).err) << text;
  }
}

TEST(SecretFileTest, ReadsOnlyARegularFileThatIsNoLink) {
  tempDir tmp("noctwake-auth");
  const std::string file = tmp.path() + "/password";
  ASSERT_FALSE(writeSecretFile(file, "text\n"));
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so none
  // of the latter may be set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(::access((file + ".tmp").c_str(), F_OK) == 0);
  int errnum = 0;
  EXPECT_EQ(readSecretFile(file, errnum).value, "text\n");
  EXPECT_EQ(errnum, 0);

  // The target is relative and names the readable file beside the link, so a read that followed
  // the link would succeed instead of giving ELOOP.
  ASSERT_EQ(::symlink("password", (tmp.path() + "/link").c_str()), 0);
  ASSERT_EQ(::mkdir((tmp.path() + "/dir").c_str(), 0700), 0);
  // Nothing opens the other end, so an ordinary blocking open for reading would hang here.
  ASSERT_EQ(::mkfifo((tmp.path() + "/fifo").c_str(), 0600), 0);
  // 65537 bytes, one more than 64 KiB.
  writeText(tmp.path() + "/big", std::string(64 * 1024 + 1, 'x'), 0600);
  struct {
    std::string name;
    int errnum;
    std::string text;
  } cases[] = {
      {"missing", ENOENT, "open " + tmp.path() + "/missing: no such file or directory"},
      {"link", ELOOP, "open " + tmp.path() + "/link: too many levels of symbolic links"},
      {"dir", EINVAL, "open " + tmp.path() + "/dir: not a regular file"},
      {"fifo", EINVAL, "open " + tmp.path() + "/fifo: not a regular file"},
      {"big", EFBIG, "read " + tmp.path() + "/big: file too large"},
  };
  for (const auto& c : cases) {
    auto [text, err] = readSecretFile(tmp.path() + "/" + c.name, errnum);
    EXPECT_EQ(errnum, c.errnum) << c.name;
    EXPECT_EQ(err.text(), c.text);
  }

  // A link in the file's place is replaced, never written through.
  ASSERT_FALSE(writeSecretFile(tmp.path() + "/link", "new\n"));
  EXPECT_EQ(readText(file), "text\n");
  // The same path gave ELOOP above; reading it now shows that a regular file has taken the link's
  // place.
  EXPECT_EQ(readSecretFile(tmp.path() + "/link", errnum).value, "new\n");
  ASSERT_FALSE(removeSecretFile(file));
  // Removing a file that is already gone is a success.
  ASSERT_FALSE(removeSecretFile(file));
}

TEST(SecretTest, RandomSecretsAre256BitsOfBase64url) {
  ASSERT_GE(sodium_init(), 0);
  const std::string a = randomSecret(), b = randomSecret();
  // 256 bits are 32 bytes; at 6 bits a character that is 42.7, so 43 characters without padding.
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_EQ(secretDigest(a).size(), 32u);
  EXPECT_NE(secretDigest(a), secretDigest(b));
}

}  // namespace
}  // namespace noctwake
