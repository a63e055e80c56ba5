/*
 * Runs hostShutdown against a script in place of nsenter and checks the arguments it was given and
 * the wording of failures. The fixture owns a temporary directory for the script and its argument
 * log. SetUp points the search path there; a test then writes the script, calls hostShutdown and
 * compares the log or the returned error.
 */
#include "power/shutdown.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace noctwake {
namespace {

namespace fs = std::filesystem;

// A fake nsenter on an injected search path; it records each argument on a line.
class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ + "/bin");
    // With SearchPath set, PATH is not consulted, so an nsenter installed on the machine is not
    // picked up.
    env_.SearchPath = root_ + "/bin";
    log_ = root_ + "/args.log";
  }
  void writeNSEnter(const std::string& body) {
    writeFakeTool(root_ + "/bin/nsenter", log_, body, argForm::bracketed);
  }
  std::string recorded() const {
    return readText(log_);
  }

  // Must stay ahead of root_, which is initialised from it: members are built in declaration
  // order.
  tempDir tmp_{"noctwake-shutdown"};
  std::string root_ = tmp_.path();
  std::string log_;
  hostEnv env_;
};

constexpr const char* kPrefix = "nsenter [-t] [1] [-m] [-u] [-i] [-n] [-p] [--] [/sbin/shutdown]";

TEST_F(ShutdownTest, ArgumentsFollowTheFixedPrefix) {
  writeNSEnter("echo 'Shutdown scheduled for Tue 2026-12-15 23:00:00 CST, use shutdown -c to cancel.'");
  struct testCase {
    std::vector<std::string> args;
    std::string want;
  };
  // Arguments travel as a vector, not a shell line, so blanks, an empty string and $(reboot)
  // arrive unchanged.
  const testCase cases[] = {
      {{"-c"}, " [-c]\n"},
      {{"-h", "+15"}, " [-h] [+15]\n"},
      {{"-h", "+0"}, " [-h] [+0]\n"},
      {{}, "\n"},
      {{"a b", "", "$(reboot)", "*"}, " [a b] [] [$(reboot)] [*]\n"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.want);
    std::ofstream(log_, std::ios::trunc).close();
    error err = hostShutdown(env_, c.args);
    EXPECT_FALSE(err) << err.text();  // the notice on success is dropped
    EXPECT_EQ(recorded(), kPrefix + c.want);
  }
}

TEST_F(ShutdownTest, FailureTexts) {
  struct testCase {
    std::string body;
    std::string want;
    std::string wantCause;
  };
  // Output is trimmed at its ends only, so the inner newline and tab survive; blank output still
  // leaves the colon and space. kill $$ ends the script itself, which gives the signal wording.
  const testCase cases[] = {
      {"echo 'Failed to connect to bus'; exit 1", "exit status 1: Failed to connect to bus", "exit status 1"},
      {"printf '\\n  nsenter: cannot open /proc/1/ns/mnt\\n\\tsecond line  \\n\\n' >&2; exit 1",
       "exit status 1: nsenter: cannot open /proc/1/ns/mnt\n\tsecond line", "exit status 1"},
      {"printf ' \\n\\t \\r\\n'; exit 1", "exit status 1: ", "exit status 1"},
      {"exit 126", "exit status 126: ", "exit status 126"},
      {"kill -TERM $$", "signal: terminated: ", "signal: terminated"},
      {"echo going; kill -KILL $$", "signal: killed: going", "signal: killed"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.body);
    writeNSEnter(c.body);
    error err = hostShutdown(env_, {"-c"});
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(err.cause().text(), c.wantCause);
  }
}

TEST_F(ShutdownTest, ProgramNotFound) {
  // An nsenter that cannot run lies earlier on the path than none at all.
  std::ofstream(root_ + "/bin/nsenter") << "#!/bin/sh\necho should not run >> '" << log_ << "'\n";
  // A file made by ofstream has no execute bit, so the lookup passes over it and, with no further
  // entry, fails.
  error err = hostShutdown(env_, {"-c"});
  EXPECT_EQ(err.text(), "exec: \"nsenter\": executable file not found in $PATH: ");
  EXPECT_EQ(err.cause().text(), "exec: \"nsenter\": executable file not found in $PATH");
  EXPECT_EQ(recorded(), "");

  env_.NSEnter = "nsenter-elsewhere";
  // Runnable now, but the lookup goes by NSEnter's value, so this script is not considered.
  writeNSEnter("exit 0");
  EXPECT_EQ(hostShutdown(env_, {"-c"}).text(),
            "exec: \"nsenter-elsewhere\": executable file not found in $PATH: ");
}

}  // namespace
}  // namespace noctwake
