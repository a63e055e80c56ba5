// noctwake: keeps one daily power schedule for this machine and serves its
// control page and JSON API on TCP port 3000 (NOCTWAKE_LISTEN).
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "base/file_write.h"
#include "check/check.h"
#include "history/history.h"
#include "history/nights.h"
#include "keeper/postpone.h"
#include "proc/host_env.h"
#include "proc/host_queue.h"
#include "proc/subprocess.h"
#include "http/http_server.h"
#include "base/log.h"
#include "http/listen_address.h"
#include "power/rtc.h"
#include "power/shutdown.h"
#include "http/router.h"
#include "keeper/job_watch.h"
#include "keeper/keeper.h"
#include "keeper/arm.h"
#include "keeper/cycle.h"
#include "notify/notify.h"
#include "service/routes.h"
#include "zone/local_zone.h"

namespace {

constexpr const char* kUsage =
    "usage: noctwake            runs the service (the page on port 3000)\n"
    "       noctwake check      checks what this machine offers the service, changing nothing\n"
    "       noctwake password [--remove]\n"
    "                           sets (or removes) the password the page and the API ask for\n"
    "       noctwake token NAME | --list | --revoke NAME\n"
    "                           makes, lists or revokes a token for scripts\n"
    "       noctwake --help     what it is, its settings and where its documentation is\n";

constexpr const char* kHelp =
    "noctwake " NOCTWAKE_VERSION ": powers this machine off at a chosen time every day and wakes it\n"
    "again through the RTC wake alarm. With no argument it is the service, a web page and\n"
    "a JSON API at http://<this host>:3000/. It needs root (in a container, the\n"
    "privileges compose.yaml grants): it runs the host's shutdown in process 1's\n"
    "namespaces and programs the RTC.\n"
    "\n"
    "usage: noctwake            runs the service\n"
    "       noctwake check      checks what this machine offers the service and whether\n"
    "                           tonight is armed, changing nothing (exit 1 on a ✗ line)\n"
    "       noctwake password   sets the password (asked twice on a terminal, else one\n"
    "                           line of standard input); every session ends\n"
    "       noctwake password --remove\n"
    "                           removes it: the page and the API are open again\n"
    "       noctwake token NAME prints a new token for scripts, once\n"
    "                           (Authorization: Bearer <token>)\n"
    "       noctwake token --list | --revoke NAME\n"
    "       noctwake --help     this text (also -h)\n"
    "       noctwake --version  the version\n"
    "\n"
    "settings (environment variables):\n"
    "  NOCTWAKE_LISTEN         where to listen: an address or an address and port\n"
    "                          (127.0.0.1, [::1]:8080, 0.0.0.0:3000); default every\n"
    "                          address, port 3000\n"
    "  NOCTWAKE_ALLOWED_HOSTS  host names, comma-separated, beyond a home network's that\n"
    "                          may change the schedule (a proxy's domain name)\n"
    "  NOCTWAKE_NOTIFY_URL     where to POST a notice when a night goes wrong (ntfy,\n"
    "                          Gotify, a Home Assistant webhook); default none\n"
    "  NOCTWAKE_NOTIFY_POWEROFF on: also a notice 10 minutes before each power-off\n"
    "  NOCTWAKE_LOG_EVENTS     off: no log line per arming, power-off, postponement\n"
    "                          and wake; default on\n"
    "\n"
    "documentation: man 8 noctwake, /usr/share/doc/noctwake/README.md\n";

// For the package's removal: what POST /api/cancel does to the host, with
// the stored schedule left as it is, so that installing again re-arms it.
int disarm(const noctwake::hostEnv& env) {
  using namespace noctwake;
  if (error e = cancelShutdown(env)) {
    std::fprintf(stderr, "noctwake disarm: cancelling the host's power-off failed: %s\n", e.text().c_str());
    return 1;
  }
  if (error e = clearWakeAlarms(env)) {
    std::fprintf(stderr, "noctwake disarm: the power-off is cancelled, but clearing the RTC alarms failed: %s\n",
                 e.text().c_str());
    return 1;
  }
  std::fputs("noctwake disarm: the host's pending power-off is cancelled and every RTC alarm is cleared\n", stdout);
  return 0;
}

// One line of standard input, without its line feed; false when nothing
// came before the end of input. Read byte by byte: nothing after the line is
// taken from a pipe.
bool readLine(std::string& line) {
  line.clear();
  char c;
  bool any = false;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return any;
    any = true;
    if (c == '\n') return true;
    line += c;
  }
}

// One line from the terminal with echo off; false at the end of input.
bool askHidden(const char* prompt, std::string& line) {
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  termios before{};
  const bool tty = ::tcgetattr(STDIN_FILENO, &before) == 0;
  if (tty) {
    termios quiet = before;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  const bool got = readLine(line);
  if (tty) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
  return got;
}

int passwordCommand(const noctwake::hostEnv& env, int argc, char** argv) {
  using namespace noctwake;
  if (argc == 3 && std::string_view(argv[2]) == "--remove") {
    if (error e = removePassword(env)) {
      std::fprintf(stderr, "noctwake password: %s\n", e.text().c_str());
      return 1;
    }
    std::fputs("noctwake password: removed; the page and the API are open to anyone who reaches them\n", stdout);
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "noctwake: unknown argument \"%s\"\n%s", argv[2], kUsage);
    return 2;
  }
  std::string password;
  if (::isatty(STDIN_FILENO)) {
    std::string again;
    if (!askHidden("新密码：", password) || !askHidden("再输入一次：", again)) return 1;
    if (password != again) {
      std::fputs("noctwake password: 两次输入的密码不一致，未作更改\n", stderr);
      return 1;
    }
  } else {
    (void)readLine(password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
  }
  if (password.empty()) {
    std::fputs("noctwake password: 密码不能为空，未作更改\n", stderr);
    return 1;
  }
  error e = mkdirAll(env.VarDir, 0755);
  if (!e) e = setPassword(env, password);
  if (e) {
    std::fprintf(stderr, "noctwake password: %s\n", e.text().c_str());
    return 1;
  }
  std::fputs("noctwake password: set; every earlier session has ended\n", stdout);
  return 0;
}

int tokenCommand(const noctwake::hostEnv& env, int argc, char** argv) {
  using namespace noctwake;
  const std::string_view a = argc > 2 ? argv[2] : "";
  if (argc == 3 && a == "--list") {
    auto [names, err] = tokenNames(env);
    if (err) {
      std::fprintf(stderr, "noctwake token: %s\n", err.text().c_str());
      return 1;
    }
    for (const std::string& n : names) std::printf("%s\n", n.c_str());
    return 0;
  }
  if (argc == 4 && a == "--revoke") {
    if (error e = revokeToken(env, argv[3])) {
      std::fprintf(stderr, "noctwake token: %s\n", e.text().c_str());
      return 1;
    }
    std::printf("noctwake token: %s revoked\n", argv[3]);
    return 0;
  }
  if (argc != 3 || a.empty() || a[0] == '-') {
    std::fputs(kUsage, stderr);
    return 2;
  }
  error e = mkdirAll(env.VarDir, 0755);
  std::string token;
  if (!e) {
    auto made = addToken(env, a);
    token = std::move(made.value);
    e = made.err;
  }
  if (e) {
    std::fprintf(stderr, "noctwake token: %s\n", e.text().c_str());
    return 1;
  }
  std::printf("%s\n", token.c_str());
  std::fputs("noctwake token: shown this once; only its hash is kept\n", stderr);
  if (auto set = passwordIsSet(env); !set.err && !set.value) {
    std::fputs("noctwake token: no password is set, so nothing asks for it yet (noctwake password)\n", stderr);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace noctwake;

  // Before any thread: the zone may set TZ. Read without waiting, so that
  // nothing at /etc/localtime can hold the start or the check.
  initLocalZone();

  // First of all, before a signal could end the process: SIGTERM and SIGINT
  // (a container engine's stop, Ctrl-C), and SIGCHLD, are taken by one
  // thread with sigwait; every other thread, and any thread started from
  // here on, keeps them blocked. Outside programs start with an empty mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigset_t signals = stopSignals;
  sigaddset(&signals, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A write to a pipe or socket whose reader has gone fails with EPIPE
  // instead of ending the process; outside programs start with the default.
  signal(SIGPIPE, SIG_IGN);
  // Processes an outside program leaves behind stay below this one, to be
  // ended with its run.
  becomeSubreaper();

  // With no argument the program is the service; "check" is the one
  // subcommand for owners ("disarm" serves the package's removal). Anything
  // else is a mistake worth a usage line rather than a running service.
  const std::string_view arg = argc > 1 ? argv[1] : "";
  if (argc == 2 && arg == "check") {
    // The check ends as any command does on Ctrl-C.
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    const std::vector<checkLine> lines = runChecksWithin(serviceCheckEnv());
    std::fputs(formatReport(lines).c_str(), stdout);
    std::fflush(stdout);
    // A reading that never came back holds a thread: end without waiting for it.
    std::_Exit(exitStatus(lines));
  }
  if (argc == 2 && (arg == "--help" || arg == "-h")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc == 2 && arg == "--version") {
    std::fputs("noctwake " NOCTWAKE_VERSION "\n", stdout);
    return 0;
  }
  if (arg == "password" || arg == "token") {
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    const hostEnv env = serviceHostEnv();
    return arg == "password" ? passwordCommand(env, argc, argv) : tokenCommand(env, argc, argv);
  }
  if (argc == 2 && arg == "disarm") {
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    return disarm(serviceHostEnv());
  }
  if (argc > 1) {
    std::fprintf(stderr, "noctwake: unknown argument \"%s\"\n%s", arg == "check" ? argv[2] : argv[1], kUsage);
    return 2;
  }

  // A bad address ends the service before it arms anything.
  auto [listenAt, listenErr] = listenAddressFromEnv();
  if (listenErr) {
    logLine(listenErr.text());
    return 1;
  }

  // Buffers of large requests (header blocks up to 1 MiB) are mapped and
  // unmapped on their own. With glibc's dynamic threshold the first such
  // buffer raises it, later ones come from the heaps, and the heaps keep them
  // once freed: tens of MiB after a burst of large requests.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  std::thread([signals] {
    for (;;) {
      int sig = 0;
      if (sigwait(&signals, &sig) != 0) continue;
      // An orphan adopted from a run has exited.
      if (sig == SIGCHLD) {
        reapOrphans();
        continue;
      }
      stopServing();
    }
  }).detach();

  // A new zone counts from the next reply on, without a restart.
  followLocalZone();

  static hostEnv hostSettings = serviceHostEnv();
  // What this process puts on the host: the one owner of the power cycle.
  static cycle powerCycle(hostSettings);
  std::function<void()> noticeLook;
  {
    // The log's line per event (NOCTWAKE_LOG_EVENTS=off silences it) and the
    // owner's notifications (NOCTWAKE_NOTIFY_URL).
    const char* quiet = std::getenv("NOCTWAKE_LOG_EVENTS");
    const bool logEvents = !(quiet && (std::string_view(quiet) == "off" || std::string_view(quiet) == "0"));
    std::function<void(const eventReport&)> send;
    if (const char* url = std::getenv("NOCTWAKE_NOTIFY_URL"); url && *url) {
      notifyTarget target;
      if (parseNotifyURL(url, target)) {
        send = startNotifier(hostSettings, target);
        if (const char* soon = std::getenv("NOCTWAKE_NOTIFY_POWEROFF"); soon && std::string_view(soon) == "on") {
          noticeLook = powerOffNoticeLook(powerCycle, send);
        }
      } else {
        logLine("NOCTWAKE_NOTIFY_URL 不是 http 或 https 地址，不发送通知");
      }
    }
    hostSettings.Recorded = eventHook(hostSettings, logEvents, std::move(send));
  }
  static const hostEnv& env = hostSettings;
  static routeTable routes;
  addRoutes(routes, powerCycle);
  // With no password set the gate lets everything through.
  static authState auth(env);
  installAuthGate(routes, auth);

  // Lives until the process ends; never destroyed, so ending the process
  // does not wait for a restore that is still running. The restore starts
  // once the listener is open (listenAndServe starts the queue).
  auto* host = new hostQueue(hostQueue::held{});
  host->post([host] {
    recordBoot(env);
    restoreSchedule(powerCycle, [host](int64_t pause, std::function<void()> retry) {
      host->postAfter(std::chrono::nanoseconds(pause), std::move(retry));
    });
  });
  // Behind the restore, every tick: the keeper keeps the cycle armed while
  // the service runs; the postponer moves the power-off later while the
  // host is in use, when the owner asks; the job watcher re-reads the jobs
  // before the night, and powers off again after one; the notice ahead of
  // the power-off, when asked for, looks last, at what the others left.
  std::vector<std::function<void()>> looks{keeperLook(powerCycle, *host), postponerLook(powerCycle),
                                           jobWatcherLook(powerCycle, *host)};
  if (noticeLook) looks.push_back(std::move(noticeLook));
  startTicks(*host, std::move(looks));

  // An empty error is an orderly stop: the host operation under way has
  // ended and nothing is logged.
  error err = listenAndServe(listenAt, routes, *host);
  if (!err) {
    (void)appendHistory(env, stopEvent(env.Now(), hostShuttingDown(env)));
    std::_Exit(0);
  }
  logLine(err.text());
  std::_Exit(1);
}
