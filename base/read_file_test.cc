#include "base/read_file.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace noctwake {
namespace {

class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/noctwake-read-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::string dir_;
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

}  // namespace
}  // namespace noctwake
