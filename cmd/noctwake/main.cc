// noctwake: keeps one daily power schedule for this machine and serves its
// control page and JSON API on TCP port 3000 (NOCTWAKE_LISTEN).
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "check/check.h"
#include "history/history.h"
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
#include "keeper/keeper.h"
#include "schedule/apply.h"
#include "service/routes.h"

namespace {

constexpr const char* kUsage =
    "usage: noctwake            runs the service (the page on port 3000)\n"
    "       noctwake check      checks what this machine offers the service, changing nothing\n"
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
    "       noctwake --help     this text (also -h)\n"
    "       noctwake --version  the version\n"
    "\n"
    "settings (environment variables):\n"
    "  NOCTWAKE_LISTEN         where to listen: an address or an address and port\n"
    "                          (127.0.0.1, [::1]:8080, 0.0.0.0:3000); default every\n"
    "                          address, port 3000\n"
    "  NOCTWAKE_ALLOWED_HOSTS  host names, comma-separated, beyond a home network's that\n"
    "                          may change the schedule (a proxy's domain name)\n"
    "\n"
    "documentation: man 8 noctwake, /usr/share/doc/noctwake/README.md\n";

// For the package's removal: what POST /api/cancel does to the host, with
// the stored schedule left as it is, so that installing again re-arms it.
int disarm(const noctwake::hostEnv& env) {
  using namespace noctwake;
  if (error e = hostShutdown(env, {"-c"})) {
    std::fprintf(stderr, "noctwake disarm: cancelling the host's power-off failed: %s\n", e.text().c_str());
    return 1;
  }
  if (error e = clearAllWakeAlarms(env)) {
    std::fprintf(stderr, "noctwake disarm: the power-off is cancelled, but clearing the RTC alarms failed: %s\n",
                 e.text().c_str());
    return 1;
  }
  std::fputs("noctwake disarm: the host's pending power-off is cancelled and every RTC alarm is cleared\n", stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace noctwake;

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
    const std::vector<checkLine> lines = runChecks(serviceCheckEnv());
    std::fputs(formatReport(lines).c_str(), stdout);
    return exitStatus(lines);
  }
  if (argc == 2 && (arg == "--help" || arg == "-h")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc == 2 && arg == "--version") {
    std::fputs("noctwake " NOCTWAKE_VERSION "\n", stdout);
    return 0;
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

  static const hostEnv env = serviceHostEnv();
  static routeTable routes;
  addRoutes(routes, env);

  // Lives until the process ends; never destroyed, so ending the process
  // does not wait for a restore that is still running. The restore starts
  // once the listener is open (listenAndServe starts the queue).
  auto* host = new hostQueue(hostQueue::held{});
  host->post([host] {
    recordStart(env);
    restoreSchedule(env, [host](int64_t pause, std::function<void()> retry) {
      host->postAfter(std::chrono::nanoseconds(pause), std::move(retry));
    });
  });
  // Behind the restore: keeps the cycle armed while the service runs.
  startKeeper(env, *host);
  // Moves the power-off later while the host is in use, when the owner asks.
  startPostponer(env, *host);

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
