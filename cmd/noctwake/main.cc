// noctwake: keeps one daily power schedule for this machine and serves its
// control page and JSON API on TCP port 3000.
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
#include "proc/host_env.h"
#include "proc/host_queue.h"
#include "proc/subprocess.h"
#include "http/http_server.h"
#include "base/log.h"
#include "http/router.h"
#include "keeper/keeper.h"
#include "schedule/apply.h"
#include "service/routes.h"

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
  // Processes an outside program leaves behind stay below this one, to be
  // ended with its run.
  becomeSubreaper();

  // The service takes no arguments; "check" is the one subcommand. Anything
  // else is a mistake worth a usage line rather than a running service.
  if (argc == 2 && std::string_view(argv[1]) == "check") {
    // The check ends as any command does on Ctrl-C.
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    const std::vector<checkLine> lines = runChecks(serviceCheckEnv());
    std::fputs(formatReport(lines).c_str(), stdout);
    return exitStatus(lines);
  }
  if (argc > 1) {
    std::fprintf(stderr,
                 "noctwake: unknown argument \"%s\"\n"
                 "usage: noctwake          runs the service on port 3000\n"
                 "       noctwake check    checks what this machine offers the service, changing nothing\n",
                 std::string_view(argv[1]) == "check" ? argv[2] : argv[1]);
    return 2;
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
  // does not wait for a restore that is still running.
  auto* host = new hostQueue;
  host->post([host] {
    restoreSchedule(env, [host](int64_t pause, std::function<void()> retry) {
      host->postAfter(std::chrono::nanoseconds(pause), std::move(retry));
    });
  });
  // Behind the restore: keeps the cycle armed while the service runs.
  startKeeper(env, *host);

  // An empty error is an orderly stop: the host operation under way has
  // ended and nothing is logged.
  error err = listenAndServe(3000, routes, *host);
  if (!err) std::_Exit(0);
  logLine(err.text());
  std::_Exit(1);
}
