#include "base/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace noctwake {
namespace {

class ReadFileTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  tempDir tmp_{"noctwake-read"};
  std::string dir_ = tmp_.path();
};

// Sizes around the read size: a read that fills the buffer must be followed
// by another, and one that does not must end the file.
TEST_F(ReadFileTest, ReadsWholeFilesOfAnySize) {
  for (size_t size : {size_t{0}, size_t{11}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{3 * 4096 + 5}}) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + 1);
    auto [data, err] = readFile(write("f" + std::to_string(size), bytes));
    ASSERT_FALSE(err) << size << ": " << err.text();
    EXPECT_EQ(data, bytes) << size;
  }
}

TEST_F(ReadFileTest, NamesTheFailedStep) {
  const std::string missing = dir_ + "/missing";
  EXPECT_EQ(readFile(missing).err.text(), "open " + missing + ": no such file or directory");
  EXPECT_EQ(readFile(dir_).err.text(), "read " + dir_ + ": is a directory");
}

// Nothing at the path can hold the reader: a FIFO (with or without a writer
// and data), a socket or a terminal is refused, a device that never ends is
// cut off.
TEST_F(ReadFileTest, NeverBlocksNorReadsWithoutEnd) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO that has a writer, with bytes waiting, is refused all the same.
  const int writer = ::open(fifo.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "{}", 2), 2);
  const std::string sock = dir_ + "/sock";
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);

  EXPECT_EQ(readFile(fifo).err.text(), "read " + fifo + ": not a regular file");
  EXPECT_EQ(readFile(link).err.text(), "read " + link + ": not a regular file");
  EXPECT_EQ(readFile("/dev/zero").err.text(), "read /dev/zero: file too large");
  // A socket cannot be opened at all.
  EXPECT_EQ(readFile(sock).err.text(), "open " + sock + ": no such device or address");
  ::close(writer);
  ::close(s);

  // A link to a regular file reads it.
  const std::string good = write("good", "x");
  ASSERT_EQ(::symlink(good.c_str(), (dir_ + "/good-link").c_str()), 0);
  EXPECT_EQ(readFile(dir_ + "/good-link").value, "x");
}

// The kernel ends a path at its first NUL byte; such a path names no file here.
TEST_F(ReadFileTest, NULInThePathIsAnInvalidArgument) {
  const std::string good = write("rtc0", "1");
  for (const std::string& path : {good + std::string(1, '\0'), good + std::string(1, '\0') + "/wakealarm",
                                  std::string(1, '\0')}) {
    auto [data, err] = readFile(path);
    EXPECT_EQ(err.text(), "open " + path + ": invalid argument");
    EXPECT_EQ(data, "");
  }
}

// The limit is exact: a file of kMaxFileSize bytes reads, one byte more does not.
TEST_F(ReadFileTest, TheSizeLimitIsExact) {
  struct sizeCase {
    size_t size;
    bool reads;
  };
  for (const sizeCase c : {sizeCase{kMaxFileSize - 1, true}, sizeCase{kMaxFileSize, true},
                           sizeCase{kMaxFileSize + 1, false}, sizeCase{kMaxFileSize + 4095, false}}) {
    const std::string path = write("big", std::string(c.size, 'b'));
    auto [data, err] = readFile(path);
    EXPECT_EQ(!err, c.reads) << c.size;
    EXPECT_EQ(data.size(), c.reads ? c.size : 0) << c.size;
    if (!c.reads) {
      EXPECT_EQ(err.text(), "read " + path + ": file too large");
    }
  }
}

// Refusing links: a link as the last component is not opened, whatever it
// points at; links among the folders above are followed.
TEST_F(ReadFileTest, LastLinkRefused) {
  const std::string good = write("good", "x");
  const std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  const std::string dangling = dir_ + "/dangling";
  ASSERT_EQ(::symlink((dir_ + "/none").c_str(), dangling.c_str()), 0);
  const std::string dirLink = dir_ + "/dir-link";
  ASSERT_EQ(::symlink(dir_.c_str(), dirLink.c_str()), 0);

  EXPECT_EQ(readFile(good, lastLink::refuse).value, "x");
  EXPECT_EQ(readFile(dirLink + "/good", lastLink::refuse).value, "x");
  for (const std::string& path : {link, dangling, dirLink + "/link"}) {
    auto [data, err] = readFile(path, lastLink::refuse);
    EXPECT_EQ(err.text(), "open " + path + ": too many levels of symbolic links");
    EXPECT_EQ(data, "");
  }
  EXPECT_EQ(readFile(link).value, "x");
}

}  // namespace
}  // namespace noctwake
