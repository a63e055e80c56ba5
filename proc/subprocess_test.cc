#include "proc/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace noctwake {
namespace {

namespace fs = std::filesystem;

// A fresh directory for fake programs, removed afterwards.
class RunTest : public ::testing::Test {
 protected:
  // Writes a file under the temp dir (subdirectories made as needed).
  std::string writeFile(const std::string& rel, const std::string& content, mode_t mode) {
    const std::string p = dir_ + "/" + rel;
    writeText(p, content, mode);
    return p;
  }
  std::string writeScript(const std::string& rel, const std::string& body) {
    const std::string p = dir_ + "/" + rel;
    noctwake::writeScript(p, body);
    return p;
  }

  tempDir tmp_{"noctwake-run"};
  std::string dir_ = tmp_.path();
};

TEST(WaitStatusText, Formats) {
  struct testCase {
    int status;
    std::string want;
  };
  // Exit: code << 8. Signal: number, 0x80 for a dumped core.
  const testCase cases[] = {
      {0, ""},
      {1 << 8, "exit status 1"},
      {255 << 8, "exit status 255"},
      {SIGKILL, "signal: killed"},
      {SIGTERM, "signal: terminated"},
      {SIGHUP, "signal: hangup"},
      {SIGINT, "signal: interrupt"},
      {SIGPIPE, "signal: broken pipe"},
      {SIGSTKFLT, "signal: stack fault"},
      {SIGSTOP, "signal: stopped (signal)"},
      {SIGTSTP, "signal: stopped"},
      {SIGTTOU, "signal: stopped (tty output)"},
      {SIGURG, "signal: urgent I/O condition"},
      {SIGXCPU, "signal: CPU time limit exceeded"},
      {SIGIO, "signal: I/O possible"},
      {SIGPWR, "signal: power failure"},
      {SIGSYS, "signal: bad system call"},
      {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)"},
      {SIGABRT | 0x80, "signal: aborted (core dumped)"},
      {SIGQUIT | 0x80, "signal: quit (core dumped)"},
      {34, "signal: signal 34"},
      {64, "signal: signal 64"},
      {64 | 0x80, "signal: signal 64 (core dumped)"},
  };
  for (const testCase& c : cases) {
    EXPECT_EQ(waitStatusText(c.status), c.want) << "status " << c.status;
  }
}

TEST_F(RunTest, FailureTextsOfFinishedRuns) {
  struct testCase {
    std::string body;
    std::string wantErr;  // empty: success
    std::string wantOutput;
  };
  // ulimit -c 0 keeps the crash cases free of core dumps whatever the test inherits.
  const testCase cases[] = {
      {"echo hello; exit 0", "", "hello\n"},
      {"echo oops; exit 1", "exit status 1", "oops\n"},
      {"exit 3", "exit status 3", ""},
      {"exit 255", "exit status 255", ""},
      {"echo before; kill -KILL $$", "signal: killed", "before\n"},
      {"kill -TERM $$", "signal: terminated", ""},
      {"kill -HUP $$", "signal: hangup", ""},
      {"ulimit -c 0; kill -SEGV $$", "signal: segmentation fault", ""},
      {"ulimit -c 0; kill -ABRT $$", "signal: aborted", ""},
      {"kill -34 $$", "signal: signal 34", ""},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.body);
    writeScript("bin/prog", c.body);
    runOutcome run = runProgram("prog", {}, dir_ + "/bin");
    EXPECT_EQ(run.Err.text(), c.wantErr);
    EXPECT_EQ(static_cast<bool>(run.Err), !c.wantErr.empty());
    EXPECT_EQ(run.Output, c.wantOutput);
  }
}

TEST_F(RunTest, CoreDumpIsNamed) {
  struct rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &lim), 0);
  if (lim.rlim_max == 0) GTEST_SKIP() << "core dumps are disabled by the hard limit";
  std::string pattern;
  std::getline(std::ifstream("/proc/sys/kernel/core_pattern"), pattern);
  // A relative file pattern lands in the crashing process's directory, which
  // the script sets; a pipe or a fixed path is the host's business.
  bool predictable = !pattern.empty() && pattern[0] != '|' && pattern.find('/') == std::string::npos;

  writeScript("bin/crash", "cd '" + dir_ + "' || exit 90\nulimit -c unlimited 2>/dev/null || ulimit -c " +
                               std::to_string(lim.rlim_max) + "\nkill -SEGV $$");
  runOutcome run = runProgram("crash", {}, dir_ + "/bin");
  if (predictable) {
    EXPECT_EQ(run.Err.text(), "signal: segmentation fault (core dumped)");
  } else {
    EXPECT_TRUE(run.Err.text() == "signal: segmentation fault" ||
                run.Err.text() == "signal: segmentation fault (core dumped)")
        << run.Err.text();
  }
}

TEST_F(RunTest, LookupOnTheSearchPath) {
  writeFile("noexec/prog", "#!/bin/sh\necho from-noexec\n", 0644);
  fs::create_directories(dir_ + "/dirfirst/prog");
  writeScript("good/prog", "echo from-good");
  writeFile("text/prog", "this is not a program\n", 0755);
  writeFile("other/unrelated", "#!/bin/sh\n", 0755);

  struct testCase {
    std::string name;
    std::string searchPath;
    std::string wantErr;
    std::string wantOutput;
  };
  const testCase cases[] = {
      // Files without execute bits and directories are passed over.
      {"prog", dir_ + "/noexec:" + dir_ + "/good", "", "from-good\n"},
      {"prog", dir_ + "/dirfirst:" + dir_ + "/good", "", "from-good\n"},
      {"prog", dir_ + "/missing:" + dir_ + "/dirfirst:" + dir_ + "/noexec:" + dir_ + "/good/", "",
       "from-good\n"},
      {"prog", dir_ + "/noexec:" + dir_ + "/dirfirst",
       "exec: \"prog\": executable file not found in $PATH", ""},
      {"prog", dir_ + "/other", "exec: \"prog\": executable file not found in $PATH", ""},
      {"prog", "", "exec: \"prog\": executable file not found in $PATH", ""},
      {"", dir_ + "/good", "exec: \"\": executable file not found in $PATH", ""},
      // Found, but no program the kernel can start.
      {"prog", dir_ + "/text:" + dir_ + "/good", "fork/exec " + dir_ + "/text/prog: exec format error", ""},
      {"prog", dir_ + "/text/", "fork/exec " + dir_ + "/text/prog: exec format error", ""},
      // A name with a slash is not looked up.
      {dir_ + "/good/prog", dir_ + "/other", "", "from-good\n"},
      {dir_ + "/missing/prog", dir_ + "/good", "fork/exec " + dir_ + "/missing/prog: no such file or directory", ""},
      {dir_ + "/noexec/prog", dir_ + "/good", "fork/exec " + dir_ + "/noexec/prog: permission denied", ""},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name + " on " + c.searchPath);
    runOutcome run = runProgram(c.name, {}, c.searchPath);
    EXPECT_EQ(run.Err.text(), c.wantErr);
    EXPECT_EQ(run.Output, c.wantOutput);
  }
}

TEST_F(RunTest, EmptySearchPathEntryIsTheWorkingDirectory) {
  writeScript("cwd/prog", "echo from-cwd");
  writeScript("good/prog", "echo from-good");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir((dir_ + "/cwd").c_str()), 0);
  runOutcome first = runProgram("prog", {}, ":" + dir_ + "/good");
  runOutcome middle = runProgram("prog", {}, dir_ + "/missing::" + dir_ + "/good");
  runOutcome last = runProgram("prog", {}, dir_ + "/good:");
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(first.Output, "from-cwd\n");
  EXPECT_EQ(middle.Output, "from-cwd\n");
  EXPECT_EQ(last.Output, "from-good\n");
}

TEST_F(RunTest, UnsetSearchPathReadsPATH) {
  writeScript("bin/noctwake-fake-prog", "echo via-PATH");
  std::string old = getenv("PATH") ? getenv("PATH") : "";
  ASSERT_EQ(setenv("PATH", (dir_ + "/bin:" + old).c_str(), 1), 0);
  runOutcome found = runProgram("noctwake-fake-prog", {}, std::nullopt);
  ASSERT_EQ(setenv("PATH", old.c_str(), 1), 0);
  runOutcome gone = runProgram("noctwake-fake-prog", {}, std::nullopt);
  EXPECT_FALSE(found.Err) << found.Err.text();
  EXPECT_EQ(found.Output, "via-PATH\n");
  EXPECT_EQ(gone.Err.text(), "exec: \"noctwake-fake-prog\": executable file not found in $PATH");
}

TEST_F(RunTest, ArgumentsReachTheProgramUnchanged) {
  // Through a link to the shell, -c shows argument 0 as $0.
  fs::create_directories(dir_ + "/bin");
  fs::create_symlink("/bin/sh", dir_ + "/bin/fakesh");
  runOutcome arg0 = runProgram("fakesh", {"-c", "echo \"$0\""}, dir_ + "/bin");
  EXPECT_FALSE(arg0.Err) << arg0.Err.text();
  EXPECT_EQ(arg0.Output, "fakesh\n");

  writeScript("bin/args", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done");
  runOutcome run = runProgram("args", {"a b", "", "*", "$HOME", "-h", "+15", "\xe4\xb8\xad"}, dir_ + "/bin");
  EXPECT_FALSE(run.Err) << run.Err.text();
  EXPECT_EQ(run.Output, "[a b]\n[]\n[*]\n[$HOME]\n[-h]\n[+15]\n[\xe4\xb8\xad]\n");
}

TEST_F(RunTest, OutputIsCapturedWhole) {
  struct testCase {
    std::string label;
    std::string body;
    std::string want;
  };
  const testCase cases[] = {
      {"both streams in order", "echo out; echo err >&2; echo out2", "out\nerr\nout2\n"},
      {"bytes kept as written", "printf '\\377\\000\\001\\302 \\n'", std::string("\xff\0\x01\xc2 \n", 6)},
      {"white space kept", "printf '  \\n\\tx\\n\\n'", "  \n\tx\n\n"},
      {"standard input is the null device", "readlink /proc/$$/fd/0; cat; echo end", "/dev/null\nend\n"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.label);
    writeScript("bin/prog", c.body);
    runOutcome run = runProgram("prog", {}, dir_ + "/bin");
    EXPECT_FALSE(run.Err) << run.Err.text();
    EXPECT_EQ(run.Output, c.want);
  }
}

// Output past kOutputKeep keeps its start and its end, with the marker
// naming what was dropped between them; the rest is read and discarded.
TEST_F(RunTest, OutputIsCappedAtItsStartAndEnd) {
  std::string seq;  // what `seq 1 N` prints
  for (int i = 1; i <= 200000; ++i) seq += std::to_string(i) + "\n";
  struct capCase {
    const char* label;
    std::string body;
    std::string all;  // everything the program writes
  } cases[] = {
      {"far past the cap", "seq 1 200000; echo tail >&2; exit 4", seq + "tail\n"},
      {"one byte past it", "head -c " + std::to_string(kOutputKeep + 1) + " /dev/zero; exit 4",
       std::string(kOutputKeep + 1, '\0')},
      {"exactly at it", "head -c " + std::to_string(kOutputKeep) + " /dev/zero; exit 4", std::string(kOutputKeep, '\0')},
  };
  for (const capCase& c : cases) {
    SCOPED_TRACE(c.label);
    writeScript("bin/big", c.body);
    runOutcome run = runProgram("big", {}, dir_ + "/bin");
    EXPECT_EQ(run.Err.text(), "exit status 4");
    ASSERT_LE(run.Output.size(), kOutputKeep);
    if (c.all.size() <= kOutputKeep) {
      EXPECT_EQ(run.Output, c.all);
      continue;
    }
    const std::size_t head = kOutputKeep / 2;
    EXPECT_EQ(run.Output.size(), kOutputKeep);
    std::size_t tail = 0;
    std::string marker;
    for (std::size_t len = 0;; len = marker.size()) {
      tail = kOutputKeep - head - len;
      marker = outputDropMarker(c.all.size() - head - tail);
      if (marker.size() == len) break;
    }
    EXPECT_EQ(run.Output, c.all.substr(0, head) + marker + c.all.substr(c.all.size() - tail));
  }
  EXPECT_EQ(outputDropMarker(12345), "\n[... 12345 bytes dropped ...]\n");
}

TEST_F(RunTest, EnvironmentAndWorkingDirectoryAreTheService) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(setenv("NOCTWAKE_RUN_MARK", "mark 1", 1), 0);
  writeScript("bin/prog", "echo \"$NOCTWAKE_RUN_MARK\"; pwd -P");
  runOutcome run = runProgram("prog", {}, dir_ + "/bin");
  unsetenv("NOCTWAKE_RUN_MARK");
  EXPECT_FALSE(run.Err) << run.Err.text();
  EXPECT_EQ(run.Output, "mark 1\n" + fs::canonical(cwd).string() + "\n");
}

TEST_F(RunTest, TheCallersZoneReplacesTheServices) {
  ASSERT_EQ(setenv("TZ", "Asia/Shanghai", 1), 0);
  writeScript("bin/prog", "echo \"${TZ-unset}\"; env | grep -c '^TZ='");
  runOutcome own = runProgram("prog", {}, dir_ + "/bin");
  runOutcome utc = runProgram("prog", {}, dir_ + "/bin", kToolTimeLimit, "UTC");
  unsetenv("TZ");
  EXPECT_FALSE(own.Err) << own.Err.text();
  EXPECT_EQ(own.Output, "Asia/Shanghai\n1\n");
  EXPECT_FALSE(utc.Err) << utc.Err.text();
  EXPECT_EQ(utc.Output, "UTC\n1\n");
}

TEST_F(RunTest, ChildGetsOnlyTheStandardDescriptors) {
  // A descriptor left inheritable elsewhere in the process must not reach the child.
  std::string marker = writeFile("marker", "", 0644);
  int stray = open(marker.c_str(), O_RDONLY);
  ASSERT_GE(stray, 3);
  int strayPipe[2];
  ASSERT_EQ(pipe(strayPipe), 0);

  fs::create_directories(dir_ + "/bin");
  fs::create_symlink("/bin/sh", dir_ + "/bin/fakesh");
  runOutcome run =
      runProgram("fakesh", {"-c", "find /proc/$$/fd -mindepth 1 -printf '%f %l\\n'"}, dir_ + "/bin");
  close(stray);
  close(strayPipe[0]);
  close(strayPipe[1]);
  ASSERT_FALSE(run.Err) << run.Err.text() << ": " << run.Output;

  std::map<int, std::string> fds;
  std::istringstream lines(run.Output);
  int fd;
  std::string target;
  while (lines >> fd >> target) fds[fd] = target;
  ASSERT_EQ(fds.size(), 3u) << run.Output;
  EXPECT_EQ(fds[0], "/dev/null");
  EXPECT_EQ(fds[1].rfind("pipe:", 0), 0u) << fds[1];
  EXPECT_EQ(fds[2], fds[1]);
}

TEST_F(RunTest, NULInAnArgumentIsAnInvalidArgument) {
  writeScript("bin/args", "echo ran");
  using namespace std::string_literals;
  runOutcome run = runProgram("args", {"-d", "/dev/rtc0\0/x"s}, dir_ + "/bin");
  EXPECT_EQ(run.Err.text(), "fork/exec " + dir_ + "/bin/args: invalid argument");
  EXPECT_EQ(run.Output, "");
}

// True while a process with this pid exists (a zombie counts).
bool alive(pid_t pid) { return kill(pid, 0) == 0; }

pid_t readPid(const std::string& path) {
  std::ifstream in(path);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// Kills what a time-limit test started and left running, whatever the
// test's outcome: the process group a pid file names, or the one process.
void killLeftovers(const std::string& pidFile, bool group) {
  if (pid_t pid = readPid(pidFile); pid > 0) ::kill(group ? -pid : pid, SIGKILL);
}

// The limit for the runs below: ten times what a loaded machine needs to
// start a shell and have it write a line, which must happen before the kill.
constexpr auto kShortLimit = std::chrono::seconds(5);

// A program past its limit is killed with its whole process group and the
// run fails as killed, with what it wrote; nothing is left running.
TEST_F(RunTest, TimeLimitKillsTheProgramAndItsGroup) {
  struct limitCase {
    const char* label;
    std::string body;
    std::string err;
    std::string output;
  };
  const std::string grandchildPid = dir_ + "/grandchild.pid";
  const limitCase cases[] = {
      {"sleeps for ever", "echo started; exec sleep 1000", "signal: killed", "started\n"},
      {"waits on a child that sleeps", "echo started >&2; sleep 1000; echo never", "signal: killed",
       "started\n"},
      // The program ends at once, a child it left behind keeps the output
      // open: the run ends at the limit, as the program ended.
      {"leaves a child holding the output",
       "sh -c 'echo $$ > " + grandchildPid + "; exec sleep 1000' & echo bye; exit 3", "exit status 3", "bye\n"},
  };
  // The cases run at once, so the test takes one limit, not three.
  constexpr std::size_t kCases = std::size(cases);
  std::vector<runOutcome> runs(kCases);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kCases; ++i) {
    const std::string name = "hang" + std::to_string(i);
    writeScript("bin/" + name, "echo $$ > " + dir_ + "/" + name + ".pid\n" + cases[i].body);
    threads.emplace_back([&, i, name] { runs[i] = runProgram(name, {}, dir_ + "/bin", kShortLimit); });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < kCases; ++i) {
    const limitCase& c = cases[i];
    SCOPED_TRACE(c.label);
    EXPECT_EQ(runs[i].Err.text(), c.err);
    EXPECT_EQ(runs[i].Output, c.output);
    EXPECT_EQ(runError(runs[i]).text(), c.err + ": " + std::string(trimSpace(c.output)));
  }
  if (pid_t grandchild = readPid(grandchildPid)) {
    // Killed with the group; its parent (init or a subreaper) reaps it.
    for (int i = 0; i < 3000 && alive(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(alive(grandchild)) << "the group was not killed";
  } else {
    ADD_FAILURE() << "the grandchild never started";
  }
  for (std::size_t i = 0; i < kCases; ++i) killLeftovers(dir_ + "/hang" + std::to_string(i) + ".pid", true);
  killLeftovers(grandchildPid, false);
}

// A process that left the group cannot hold the run past the limit either:
// the output is read on for a moment after the kill, then given up.
TEST_F(RunTest, TimeLimitEndsTheRunWhenTheOutputIsHeldOutsideTheGroup) {
  const std::string pidFile = dir_ + "/escaped.pid";
  writeScript("bin/escape", "echo $$ > " + dir_ + "/escape.pid\n"
              "setsid sh -c 'echo $$ > " + pidFile + "; exec sleep 1000' & echo out; exec sleep 1000");
  runOutcome run = runProgram("escape", {}, dir_ + "/bin", kShortLimit);
  const pid_t escaped = readPid(pidFile);
  killLeftovers(pidFile, false);
  killLeftovers(dir_ + "/escape.pid", true);
  EXPECT_GT(escaped, 0);
  EXPECT_EQ(run.Err.text(), "signal: killed");
  EXPECT_EQ(run.Output, "out\n");
}

// The limit holds for the whole run, however the program spends it: with
// its output closed, writing without pause, or after leaving its group and
// its parent. Every process it started is gone afterwards.
TEST_F(RunTest, TimeLimitHoldsForTheWholeRun) {
  // As in the service: what loses its parent is adopted here, where the run finds it.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string pidFile = dir_ + "/left.pid";
  struct hangCase {
    const char* label;
    std::string body;
    std::string err;
    std::string output;
  } cases[] = {
      {"closes its output and hangs", "echo $$ > " + pidFile + "; echo bye; exec >/dev/null 2>&1; exec sleep 1000",
       "signal: killed", "bye\n"},
      {"closes its output, a child of another session hangs",
       "echo bye; exec >/dev/null 2>&1; setsid sh -c 'echo $$ > " + pidFile + "; exec sleep 1000' & wait",
       "signal: killed", "bye\n"},
      {"leaves an orphan in a session of its own, then hangs",
       "(setsid sh -c 'echo $$ > " + pidFile + "; exec sleep 1000' </dev/null >/dev/null 2>&1 &); exec sleep 1000",
       "signal: killed", ""},
      {"the orphan holds the output", "(setsid sh -c 'echo $$ > " + pidFile + "; exec sleep 1000' &); exit 0", "",
       ""},
  };
  for (const hangCase& c : cases) {
    SCOPED_TRACE(c.label);
    ::unlink(pidFile.c_str());
    writeScript("bin/hang", c.body);
    const auto start = std::chrono::steady_clock::now();
    runOutcome run = runProgram("hang", {}, dir_ + "/bin", std::chrono::milliseconds(1000));
    // Order-of-magnitude slack over the 1 s limit and the 1 s after it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(run.Err.text(), c.err);
    EXPECT_EQ(run.Output, c.output);
    if (pid_t left = readPid(pidFile)) {
      // Killed; once it has exited, the orphan reaper takes it.
      for (int i = 0; i < 500 && alive(left); ++i) {
        reapOrphans();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_FALSE(alive(left)) << "a process of the run is left";
    } else {
      ADD_FAILURE() << "the program did not start its child";
    }
  }
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

// Output that never pauses cannot hold the run past its limit.
TEST_F(RunTest, TimeLimitHoldsAgainstAFlood) {
  writeScript("bin/flood", "exec yes flood");
  runOutcome run = runProgram("flood", {}, dir_ + "/bin", std::chrono::milliseconds(1000));
  EXPECT_EQ(run.Err.text(), "signal: killed");
  EXPECT_EQ(run.Output.size(), kOutputKeep);
  EXPECT_EQ(run.Output.rfind("flood\nflood\n", 0), 0u);
  EXPECT_NE(run.Output.find(" bytes dropped ...]\n"), std::string::npos);
}

// Far below the limit, a run is as before; the default is a minute.
TEST_F(RunTest, ProgramsWithinTheLimitRunAsUsual) {
  EXPECT_EQ(kToolTimeLimit, std::chrono::seconds(60));
  writeScript("bin/quick", "sleep 0.2; echo done; exit 2");
  runOutcome run = runProgram("quick", {}, dir_ + "/bin", std::chrono::seconds(30));
  EXPECT_EQ(run.Err.text(), "exit status 2");
  EXPECT_EQ(run.Output, "done\n");
}

TEST_F(RunTest, RunsFromSeveralThreadsAtOnce) {
  writeScript("bin/echoarg", "echo \"$1\"; echo \"$1\" >&2; exit \"$2\"");
  constexpr int kThreads = 8;
  constexpr int kRuns = 10;
  std::vector<std::vector<runOutcome>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRuns; i++) {
        results[t].push_back(
            runProgram("echoarg", {"t" + std::to_string(t) + "-" + std::to_string(i), std::to_string(t % 3)},
                       dir_ + "/bin"));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; t++) {
    for (int i = 0; i < kRuns; i++) {
      std::string word = "t" + std::to_string(t) + "-" + std::to_string(i);
      const runOutcome& run = results[t][i];
      EXPECT_EQ(run.Output, word + "\n" + word + "\n");
      EXPECT_EQ(run.Err.text(), t % 3 == 0 ? "" : "exit status " + std::to_string(t % 3));
    }
  }
}

// An exited child not yet reaped, if any: waitid looks without taking it.
pid_t exitedChild() {
  siginfo_t info{};
  if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return 0;
  return info.si_pid;
}

// The reaper never takes a child a run waits for, even while it loops beside
// the run; and what exits behind a run's child is reaped once the run has its
// own, with no SIGCHLD handled.
TEST_F(RunTest, OrphansAreReapedAndRunsKeepTheirOwnChild) {
  becomeSubreaper();
  // An orphan that is adopted here and exits at once; the run's child exits later.
  writeScript("bin/leave", "(sh -c 'exit 0' &); sleep 0.3; echo done; exit 7");
  for (bool reaperBeside : {false, true}) {
    SCOPED_TRACE(reaperBeside ? "with the reaper looping beside the run" : "the run alone");
    std::atomic<bool> done{false};
    std::thread reaper;
    if (reaperBeside) {
      reaper = std::thread([&done] {
        while (!done) reapOrphans();
      });
    }
    const runOutcome run = runProgram("leave", {}, dir_ + "/bin");
    done = true;
    if (reaper.joinable()) reaper.join();
    EXPECT_EQ(run.Err.text(), "exit status 7");
    EXPECT_EQ(run.Output, "done\n");
    EXPECT_EQ(exitedChild(), 0) << "an exited child is left unreaped";
  }
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

TEST(RunError, FailureTextThenTrimmedOutput) {
  struct testCase {
    std::string failure;
    std::string output;
    std::string want;
  };
  const testCase cases[] = {
      {"exit status 1", "  \n Failed to set alarm\t\n\n", "exit status 1: Failed to set alarm"},
      {"exit status 2", "\nfirst line\n  second line  \n", "exit status 2: first line\n  second line"},
      {"exit status 1", " \t\r\n \n", "exit status 1: "},
      {"signal: killed", "", "signal: killed: "},
      {"exec: \"nsenter\": executable file not found in $PATH", "",
       "exec: \"nsenter\": executable file not found in $PATH: "},
      {"exit status 1", "\xe3\x80\x80\xe9\x94\x99\xe8\xaf\xaf\xc2\xa0", "exit status 1: \xe9\x94\x99\xe8\xaf\xaf"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.want);
    runOutcome run{c.output, newError(c.failure)};
    error err = runError(run);
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(err.cause().text(), c.failure);
  }
}

TEST(TrimSpace, UnicodeWhiteSpaceAtTheEnds) {
  struct testCase {
    std::string in;
    std::string want;
  };
  const testCase cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\n\v\f\rabc \t\n\v\f\r", "abc"},
      {"  a b\n\nc  ", "a b\n\nc"},
      {" \n\t ", ""},
      {"\xe3\x80\x80x\xe3\x80\x80", "x"},                 // U+3000 ideographic space
      {"\xc2\xa0x\xc2\xa0", "x"},                         // U+00A0 no-break space
      {"\xc2\x85x\xc2\x85", "x"},                         // U+0085 next line
      {"\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8ax", "x"},     // U+1680, U+2000, U+200A
      {"x\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f", "x"},  // U+2028, U+2029, U+202F, U+205F
      // Not white space: zero-width space U+200B, byte-order mark U+FEFF.
      {"\xe2\x80\x8bx\xef\xbb\xbf", "\xe2\x80\x8bx\xef\xbb\xbf"},
      // A lone 0x85 or 0xA0 byte is invalid UTF-8, not white space, and stops the trim.
      {"\x85 x \xa0", "\x85 x \xa0"},
      {" \xff x \xfe ", "\xff x \xfe"},
      // An overlong encoding of a space is not a space.
      {"\xc0\xa0x\xc0\xa0", "\xc0\xa0x\xc0\xa0"},
      // A truncated sequence after the white space.
      {"x \xe3\x80", "x \xe3\x80"},
      {"\xe3\x80 x", "\xe3\x80 x"},
      {"\n\xe4\xb8\xad\xe6\x96\x87\n", "\xe4\xb8\xad\xe6\x96\x87"},
  };
  for (const testCase& c : cases) {
    EXPECT_EQ(std::string(trimSpace(c.in)), c.want) << "input: " << ::testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace noctwake
