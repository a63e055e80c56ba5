#!/bin/bash
# Measures the release executable against nginx on this machine and prints
# one table; every figure in it comes from the same run.
#
# Method:
# - Everything runs in a private network namespace (unshare -n, loopback up),
#   so port 3000 is the benchmark's own.
# - The service runs in the test sandbox (tests/sandbox.py serve): a private
#   mount namespace with a fake /dev holding rtc0, a wakealarm file holding
#   an alarm, an enabled stored schedule (re-applied at every start by the
#   fake rtcwake and nsenter, which only record their arguments) and the real
#   host tools covered by a guard. Pinned to CPU 0 (taskset -c 0), so it runs
#   one I/O thread.
# - The sandbox runs in a PID namespace of its own, so that the service's
#   process 1 is the sandbox, whose root it may read, as it may read the
#   host init's on a real host (as root, or in the container with pid: host
#   and SYS_PTRACE). A machine whose process 1 refuses that (some virtual
#   machines do) would make every status report try, and fail, to open the
#   pending power-off there, since such a file cannot be watched.
# - The reference is nginx with a configuration of its own in a temporary
#   folder: one worker, daemon off, pinned to CPU 0, access_log off, error_log
#   in the folder, "location / { return 204; }" on port 3000, and keep-alive
#   connections never closed by request count (as the service never does).
#   The two never run at the same time. For the page, nginx also serves the
#   same bytes from a file (sendfile) at /page: a reference that costs the
#   client what the service's page costs it; and, with gzip_static and
#   gzip_vary, the same page compressed as the service's build compresses it
#   (gzip -9 -n), for requests that send "Accept-Encoding: gzip" (wrk -H).
# - wrk runs pinned to CPU 1: one thread, keep-alive, --latency, 10 s per
#   figure; 50 connections for throughput and p99, 1 connection for the
#   single-client p99. Each wrk figure is taken three times, alternating a
#   fresh service and a fresh nginx; the table shows the median of three.
# - Held to a share of a CPU: with wrk on one CPU, a reply the client finds
#   costly (the 30 KB page: four of wrk's 8 KiB reads) makes wrk the limit,
#   and the ratio to nginx's 204 then measures wrk. So each figure with 50
#   connections is also taken with the server held, by a cgroup CPU quota,
#   to the same share of CPU 0 (BENCH_QUOTA percent, 30 unless set), low
#   enough that wrk never fills CPU 1: then the server is the limit and the
#   ratio is that of what a request costs each server. In the same rounds;
#   the page, plain and compressed, is then compared with nginx's file too.
# - Server CPU time per request: the run time of the server process's threads
#   (/proc/PID/task/*/schedstat; nginx: its worker) during each wrk run,
#   divided by the requests wrk completed. Other load on the machine moves
#   it far less than it moves req/s and latency. With it, how busy CPU 0
#   (the server) and CPU 1 (wrk) were: the one near 100% bounds the figure.
# - Memory: VmRSS of the service idle after start (once the restore of the
#   stored schedule has finished) and after its wrk runs (medians of three
#   starts). Per idle keep-alive connection: a fresh service, VmRSS before
#   and with 10,000 connections open that have each had one /healthz reply,
#   (with - before) / 10000.
# - Start: scripts/bench_client.py start runs inside the sandbox's prepared
#   mount namespace and spawns the executable directly (no sandbox set-up in
#   the time), polling port 3000 from CPU 1 from just before the spawn until
#   the first 204 on /healthz; median of 15 starts. Taken three ways: as set
#   up (the restore re-applies the stored schedule through the sandbox's
#   recording fake tools), with tools that exit at once, and with no stored
#   schedule.
# - System calls per request: strace -c -f attached to the server (every
#   thread) while scripts/bench_client.py load sends a fixed count of
#   requests over 50 keep-alive connections, one outstanding on each; the
#   calls counted divided by that count (connection set-up included, 50
#   accepts over the count). Exact counts, unlike the times: for the status
#   report with the service pinned to CPU 0 (one I/O thread) and on every
#   CPU (one I/O thread per CPU), and nginx's worker for its 204.
# - Schedule submission: the fake tools are replaced by /bin/true (they exit
#   at once), then 200 sequential POST /api/schedule on one connection;
#   median. For comparison, the time of three /bin/true runs spawned by the
#   client itself.
# - Idle cost: a fresh service, on every CPU, with the stored schedule armed
#   with a whenBusy rule (sessions, a port, a process), a timer to wake for
#   (the fake host's systemctl shows it) and notices (a URL, and the notice
#   before each power-off), left alone once its restore is over: the CPU
#   time of its threads over BENCH_IDLE seconds (300: the timer is read again
#   every 5 minutes while a power-off is pending), then the system calls of
#   as long again (strace -ff), the service's threads apart from the tools it
#   runs, with the tools' CPU time (their waited-for ticks).
#
# Usage: scripts/bench.sh      (root; BENCH_SECONDS=N shortens the wrk runs
#                               for a trial, BENCH_BUILD_DIR builds elsewhere,
#                               BENCH_BIN=FILE measures that executable and
#                               builds nothing, BENCH_QUOTA=P holds the
#                               servers to P% of a CPU, BENCH_IDLE=S takes
#                               the idle cost over S s, not 300, 0: not at all)
set -euo pipefail
cd "$(dirname "$0")/.."

secs=${BENCH_SECONDS:-10}
quota=${BENCH_QUOTA:-30}
if ! [[ $quota =~ ^[1-9][0-9]?$ ]]; then
  echo "bench: BENCH_QUOTA must be a percentage from 1 to 99" >&2
  exit 1
fi
dir=${BENCH_BUILD_DIR:-build/release}
idle_secs=${BENCH_IDLE:-300}
if ! [[ $idle_secs =~ ^[0-9]+$ ]]; then
  echo "bench: BENCH_IDLE must be a number of seconds" >&2
  exit 1
fi

if [[ ${1:-} != --in-netns ]]; then
  if [[ $EUID -ne 0 ]]; then
    echo "bench: needs root (namespaces)" >&2
    exit 1
  fi
  # Only the table goes to standard output.
  {
    scripts/setup.sh bench
    if [[ -n ${BENCH_BIN:-} ]]; then
      :
    elif [[ $dir == build/release ]]; then
      cmake --preset release
      cmake --build --preset release
    else
      cmake --preset release -B "$dir"
      cmake --build "$dir"
    fi
  } >&2
  exec unshare -n "$0" --in-netns
fi

ip link set lo up
# The 10,000 held connections need as many descriptors on each side.
ulimit -n "$(ulimit -Hn)"
if (($(ulimit -n) < 10100)); then
  echo "bench: the descriptor limit ($(ulimit -n)) is below 10,100" >&2
  exit 1
fi

bin=$(realpath "${BENCH_BIN:-$dir/noctwake}")
tmp=$(mktemp -d /tmp/noctwake-bench-XXXXXX)
sb_pid=""
sb_init=""
ng_pid=""
cg=""
cleanup() {
  [[ -n $sb_pid ]] && kill "$sb_init" 2>/dev/null && wait "$sb_pid" 2>/dev/null
  [[ -n $ng_pid ]] && kill "$ng_pid" 2>/dev/null && wait "$ng_pid" 2>/dev/null
  [[ -n $cg ]] && rmdir "$cg" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# The cgroup that holds a server to $quota percent of one CPU (cgroup v2's
# cpu.max, or v1's CFS quota); hold PID moves a process, every thread.
if [[ -f /sys/fs/cgroup/cgroup.controllers ]]; then
  cg=/sys/fs/cgroup/noctwake-bench
  grep -qw cpu /sys/fs/cgroup/cgroup.subtree_control || echo +cpu >/sys/fs/cgroup/cgroup.subtree_control
  mkdir -p "$cg"
  echo "$((quota * 1000)) 100000" >"$cg/cpu.max"
else
  cg=/sys/fs/cgroup/cpu/noctwake-bench
  mkdir -p "$cg"
  echo 100000 >"$cg/cpu.cfs_period_us"
  echo "$((quota * 1000))" >"$cg/cpu.cfs_quota_us"
fi
hold() { echo "$1" >"$cg/cgroup.procs"; }

tz=Asia/Shanghai
alarm=$(($(date +%s) + 86400))
schedule='{"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true}'

wait_until() {  # seconds, command...: polls every 10 ms
  local n=$(($1 * 100))
  shift
  while ! "$@" 2>/dev/null; do
    ((n-- > 0)) || { echo "bench: timed out waiting for: $*" >&2; exit 1; }
    sleep 0.01
  done
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
threads() { awk '/^Threads:/ { print $2 }' "/proc/$1/status"; }
lines_at_least() { [[ -f $1 && $(wc -l <"$1") -ge $2 ]]; }
port_answers() { (exec 3<>/dev/tcp/127.0.0.1/3000) 2>/dev/null; }
port_free() { ! port_answers; }
has_child() { pgrep -P "$1" >/dev/null; }
traced() { ! grep -h '^TracerPid:' /proc/"$1"/task/*/status | grep -q 'TracerPid:[[:space:]]*0$'; }

# Starts the service in a fresh sandbox work folder $1; sets sb_pid (the
# sandbox) and svc_pid (the service), and returns once the restore of the
# stored schedule (three fake tool runs) is over.
start_service() {
  local w=$1 cpus=${2:-0}
  shift 2 || shift $#
  rm -rf "$w"
  taskset -c "$cpus" unshare -p -f --kill-child=SIGTERM --mount-proc \
    python3 tests/sandbox.py serve --workdir "$w" --no-netns --bin "$bin" --tz "$tz" \
    --rtc rtc0 --wakealarm "rtc0=$alarm"$'\n' --schedule "$schedule" "$@" >"$w.out" 2>&1 &
  sb_pid=$!
  wait_until 15 grep -q "serving on port" "$w.out"
  sb_init=$(pgrep -P "$sb_pid")  # the sandbox, process 1 of the namespace
  svc_pid=$(pgrep -P "$sb_init" -x noctwake)
  wait_until 15 lines_at_least "$w/commands.log" 3
  sleep 0.5  # the last tool has exited and been waited for
}

stop_service() {
  kill "$sb_init"  # unshare itself waits for it, deaf to signals
  wait "$sb_pid" || true
  sb_pid=""
  wait_until 5 port_free
}

ng=$tmp/nginx
mkdir -p "$ng"
cp cmd/noctwake/web/index.html "$ng/index.html"
gzip -9 -n -c cmd/noctwake/web/index.html >"$ng/index.html.gz"  # as the build compresses it
chmod a+rX "$tmp" "$ng" "$ng/index.html" "$ng/index.html.gz"  # nginx's worker runs as nobody
cat >"$ng/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $ng/nginx.pid;
error_log $ng/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $ng/body;
  proxy_temp_path $ng/proxy;
  fastcgi_temp_path $ng/fastcgi;
  uwsgi_temp_path $ng/uwsgi;
  scgi_temp_path $ng/scgi;
  server {
    listen 3000;
    location / { return 204; }
    # The service's page, the same bytes, as nginx serves a static file;
    # its .gz beside it for requests that accept gzip.
    location = /page {
      alias $ng/index.html;
      default_type "text/html; charset=utf-8";
      sendfile on;
      gzip_static on;
      gzip_vary on;
    }
  }
}
CONF

start_nginx() {
  taskset -c 0 nginx -p "$ng" -c "$ng/nginx.conf" -e "$ng/error.log" &
  ng_pid=$!
  wait_until 15 port_answers
}

stop_nginx() {
  kill -QUIT "$ng_pid"
  wait "$ng_pid" || true
  ng_pid=""
  wait_until 5 port_free
}

# CPU time in ns that the threads of process $1 have run.
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{ s += $1 } END { printf "%.0f\n", s }'; }
# The CPU time of the processes PID has run and waited for, in clock ticks.
child_ticks() { awk '{ sub(/^.*\) /, ""); print $14 + $15 }' /proc/"$1"/stat; }

# The busy and total time counters of CPUs 0 and 1: "busy0 total0 busy1 total1".
cpu_ticks() { awk '$1 == "cpu0" || $1 == "cpu1" { t = 0; for (i = 2; i <= NF; i++) t += $i; printf "%.0f %.0f ", t - $5 - $6, t } END { print "" }' /proc/stat; }

# wrk CONNS PATH NAME PID [HEADER]: one run; appends "req/s p99-in-µs
# CPU-ns-per-request CPU0-busy-% CPU1-busy-%" to $tmp/res.NAME, the CPU time
# being that of server process PID.
gz="Accept-Encoding: gzip"
bench() {
  local out=$tmp/wrk.out before ticks
  local -a header=()
  [[ -n ${5:-} ]] && header=(-H "$5")
  before=$(cpu_ns "$4")
  ticks=$(cpu_ticks)
  taskset -c 1 wrk -t1 -c"$1" -d"${secs}s" --latency "${header[@]}" "http://127.0.0.1:3000$2" >"$out"
  echo "$(($(cpu_ns "$4") - before)) $ticks $(cpu_ticks)" >"$tmp/cpu"
  if grep -qE "Socket errors|Non-2xx" "$out"; then
    echo "bench: wrk reported errors on $2 (-c$1):" >&2
    cat "$out" >&2
    exit 1
  fi
  awk '
    function us(v) {
      if (v ~ /us$/) return v + 0
      if (v ~ /ms$/) return v * 1000
      if (v ~ /s$/) return v * 1000000
      return v
    }
    FNR == 1 && FILENAME ~ /cpu$/ {
      cpu = $1
      busy0 = 100 * ($6 - $2) / ($7 - $3)
      busy1 = 100 * ($8 - $4) / ($9 - $5)
      next
    }
    $1 == "99%" { p99 = us($2) }
    $2 == "requests" && $3 == "in" { n = $1 }
    $1 == "Requests/sec:" { rps = $2 }
    END { print rps, p99, cpu / n, busy0, busy1 }' "$tmp/cpu" "$out" >>"$tmp/res.$3"
}

median() {  # FILE COLUMN
  awk -v c="$2" '{ print $c }' "$1" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "bench: wrk ${secs} s per figure, three rounds (service, then nginx)" >&2
for round in 1 2 3; do
  start_service "$tmp/sb$round"
  rss_kib "$svc_pid" >>"$tmp/res.rss_idle"
  threads "$svc_pid" >>"$tmp/res.threads"
  bench 50 /healthz healthz "$svc_pid"
  bench 50 /api/status status "$svc_pid"
  bench 50 / page "$svc_pid"
  bench 50 / page_gz "$svc_pid" "$gz"
  bench 1 /healthz healthz_c1 "$svc_pid"
  rss_kib "$svc_pid" >>"$tmp/res.rss_load"
  hold "$svc_pid"
  bench 50 /healthz healthz_q "$svc_pid"
  bench 50 /api/status status_q "$svc_pid"
  bench 50 / page_q "$svc_pid"
  bench 50 / page_gz_q "$svc_pid" "$gz"
  stop_service

  start_nginx
  wait_until 5 has_child "$ng_pid"
  worker=$(pgrep -P "$ng_pid")
  bench 50 / nginx "$worker"
  bench 1 / nginx_c1 "$worker"
  bench 50 /page nginx_page "$worker"
  bench 50 /page nginx_gz "$worker" "$gz"
  hold "$worker"
  bench 50 / nginx_q "$worker"
  bench 50 /page nginx_page_q "$worker"
  bench 50 /page nginx_gz_q "$worker" "$gz"
  stop_nginx
  echo "bench: round $round done" >&2
done

# Idle keep-alive connections.
start_service "$tmp/sbc"
read -r conn_before conn_with < <(python3 scripts/bench_client.py conns --pid "$svc_pid" --count 10000)
stop_service

# System calls per request. calls PID PATH NAME: strace -c over
# $calls_count requests; appends "calls-per-request breakdown" to $tmp/calls.NAME.
calls_count=5000
calls() {
  strace -c -f -p "$1" -o "$tmp/strace.out" 2>/dev/null &
  local st=$!
  wait_until 5 traced "$1"
  taskset -c 1 python3 scripts/bench_client.py load --path "$2" --count "$calls_count" >/dev/null
  kill -INT "$st"
  wait "$st" || true
  awk -v n="$calls_count" '
    $1 ~ /^[0-9.]+$/ && $NF ~ /^[a-z_0-9]+$/ && $NF != "total" { c[$NF] = $4 / n; t += $4 / n }
    END {
      printf "%.2f", t
      sep = " ("
      while (1) {  # the calls, most frequent first, from 0.01 per request
        best = ""
        for (k in c) if (c[k] >= 0.005 && (best == "" || c[k] > c[best])) best = k
        if (best == "") break
        printf "%s%s %.2f", sep, best, c[best]
        sep = ", "
        delete c[best]
      }
      print (sep == ", " ? ")" : "")
    }' "$tmp/strace.out" >"$tmp/calls.$3"
}
start_service "$tmp/sbt"
calls "$svc_pid" /api/status status_pinned
stop_service
start_service "$tmp/sbu" "0-$(($(nproc) - 1))"
calls "$svc_pid" /api/status status_all
stop_service
start_nginx
wait_until 5 has_child "$ng_pid"
calls "$(pgrep -P "$ng_pid")" / nginx
stop_nginx

# Start to first 204: a sandbox work folder is laid out once (by a first
# start), then the client runs inside its prepared mount namespace and
# spawns the executable itself, 15 times. start_times FOLDER: the median.
start_times() {
  local w=$1
  (cd "$w" && env -i PATH="$w/bin:/usr/bin:/bin" TZ="$tz" \
    unshare -m --propagation "$propagation" /bin/sh "$w/mount.sh" \
    /usr/bin/python3 "$root/scripts/bench_client.py" start --bin "$bin" --runs 15) | awk '{ print $1 }'
}
root=$PWD
# As the sandbox does: private, except in a chroot whose root is no mount point.
propagation=$(cd tests && python3 -c 'import sandbox; print(sandbox.propagation())')
w=$tmp/sbs
start_service "$w"
stop_service
# As set up: the restore re-applies the stored schedule with the sandbox's
# recording fake tools (shell scripts that log their arguments and list
# their descriptors), which compete for CPU 0 with the first request.
start_fake=$(start_times "$w")
# The restore's tools exit at once: the service's own start.
for t in rtcwake nsenter; do ln -sf /bin/true "$w/bin/$t"; done
start_true=$(start_times "$w")
# No stored schedule: nothing to restore.
rm -f "$w/qorvix/var/daily-schedule.json"
start_none=$(start_times "$w")

# Schedule submission with host tools that exit at once.
w=$tmp/sbp
start_service "$w"
for t in rtcwake nsenter; do ln -sf /bin/true "$w/bin/$t"; done
read -r submit_ms true3_ms < <(taskset -c 1 python3 scripts/bench_client.py submit --count 200)
stop_service

# Idle cost, the schedule armed with a whenBusy rule, a timer to wake for
# and notices (NOCTWAKE_NOTIFY_URL, NOCTWAKE_NOTIFY_POWEROFF): the service's
# threads' CPU time over $idle_secs, then strace -ff over as long again, its
# threads' calls apart from those of the tools it runs (the timer's reading,
# every 5 minutes while a power-off is pending).
idle_cpu=-1
idle_calls="not measured"
idle_tools="not measured"
idle_tool_cpu=-1
if ((idle_secs > 0)); then
  schedule='{"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true,"whenBusy":{"sessions":true,"ports":[22],"processes":["rsync"]},"jobs":{"timers":["backup.timer"]}}'
  job=$(TZ=$tz date -d 'tomorrow 03:00' +%s)
  start_service "$tmp/sbi" "0-$(($(nproc) - 1))" \
    --unit "backup.timer=LoadState=loaded,UnitFileState=enabled,ActiveState=active,NextElapseUSecRealtime=@$job,LastTriggerUSec=,Unit=backup.service" \
    --unit "backup.service=ActiveState=inactive,SubState=dead,InactiveExitTimestamp=,Job=" \
    --env NOCTWAKE_NOTIFY_URL=http://127.0.0.1:9/noctwake --env NOCTWAKE_NOTIFY_POWEROFF=on
  sleep 5
  before=$(cpu_ns "$svc_pid")
  tools_before=$(child_ticks "$svc_pid")
  sleep "$idle_secs"
  idle_cpu=$(($(cpu_ns "$svc_pid") - before))
  idle_tool_cpu=$(($(child_ticks "$svc_pid") - tools_before))
  mkdir -p "$tmp/idle"
  strace -ff -p "$svc_pid" -o "$tmp/idle/st" 2>/dev/null &
  st=$!
  wait_until 5 traced "$svc_pid"
  sleep "$idle_secs"
  kill -INT "$st"
  wait "$st" || true
  threads=" $(ls /proc/"$svc_pid"/task | tr '\n' ' ')"
  own=() tools=()
  for f in "$tmp"/idle/st.*; do
    if [[ $threads == *" ${f##*.} "* ]]; then own+=("$f"); else tools+=("$f"); fi
  done
  # One line per call; a call that blocked shows again as "<... resumed>".
  count_calls() {
    awk '
      /^(\+\+\+|---|<\.\.\.)/ { next }
      match($0, /^[a-z_0-9]+\(/) { c[substr($0, 1, RLENGTH - 1)]++; t++ }
      END {
        printf "%d", t
        sep = " ("
        while (1) {
          best = ""
          for (k in c) if (best == "" || c[k] > c[best]) best = k
          if (best == "") break
          printf "%s%s %d", sep, best, c[best]
          sep = ", "
          delete c[best]
        }
        print (sep == ", " ? ")" : "")
      }' "$@" /dev/null
  }
  idle_calls=$(count_calls "${own[@]}")
  runs=$(grep -l '^execve(' "${tools[@]}" /dev/null | wc -l)
  idle_tools="$(count_calls "${tools[@]}" | cut -d' ' -f1) in ${#tools[@]} processes, $runs of them programs run"
  stop_service
fi

size=$(stat -c %s "$bin")
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# ---------------------------------------------------------------- the table
ng_rps=$(median "$tmp/res.nginx" 1)
ng_p99=$(median "$tmp/res.nginx" 2)
ng1_p99=$(median "$tmp/res.nginx_c1" 2)
ng_cpu=$(median "$tmp/res.nginx" 3)
busy() { echo "$(median "$1" 4)/$(median "$1" 5)"; }  # FILE: "CPU0%/CPU1%"

awk -v secs="$secs" \
  -v h_rps="$(median "$tmp/res.healthz" 1)" -v h_p99="$(median "$tmp/res.healthz" 2)" \
  -v s_rps="$(median "$tmp/res.status" 1)" -v s_p99="$(median "$tmp/res.status" 2)" \
  -v p_rps="$(median "$tmp/res.page" 1)" -v p_p99="$(median "$tmp/res.page" 2)" \
  -v h1_p99="$(median "$tmp/res.healthz_c1" 2)" \
  -v h_cpu="$(median "$tmp/res.healthz" 3)" -v s_cpu="$(median "$tmp/res.status" 3)" \
  -v p_cpu="$(median "$tmp/res.page" 3)" -v n_cpu="$ng_cpu" \
  -v h_busy="$(busy "$tmp/res.healthz")" -v s_busy="$(busy "$tmp/res.status")" \
  -v p_busy="$(busy "$tmp/res.page")" -v n_busy="$(busy "$tmp/res.nginx")" \
  -v n_rps="$ng_rps" -v n_p99="$ng_p99" -v n1_p99="$ng1_p99" \
  -v np_rps="$(median "$tmp/res.nginx_page" 1)" -v np_cpu="$(median "$tmp/res.nginx_page" 3)" \
  -v np_busy="$(busy "$tmp/res.nginx_page")" \
  -v pg_rps="$(median "$tmp/res.page_gz" 1)" -v pg_cpu="$(median "$tmp/res.page_gz" 3)" \
  -v ng_gz_rps="$(median "$tmp/res.nginx_gz" 1)" -v ng_gz_cpu="$(median "$tmp/res.nginx_gz" 3)" \
  -v pgq_rps="$(median "$tmp/res.page_gz_q" 1)" -v pgq_cpu="$(median "$tmp/res.page_gz_q" 3)" \
  -v npq_rps="$(median "$tmp/res.nginx_page_q" 1)" -v npq_cpu="$(median "$tmp/res.nginx_page_q" 3)" \
  -v ngq_gz_rps="$(median "$tmp/res.nginx_gz_q" 1)" -v ngq_gz_cpu="$(median "$tmp/res.nginx_gz_q" 3)" \
  -v pg_busy="$(busy "$tmp/res.page_gz")" -v ng_gz_busy="$(busy "$tmp/res.nginx_gz")" \
  -v idle_secs="$idle_secs" -v idle_cpu="$idle_cpu" -v idle_calls="$idle_calls" \
  -v idle_tools="$idle_tools" -v idle_tool_cpu="$idle_tool_cpu" -v clk_tck="$(getconf CLK_TCK)" \
  -v quota="$quota" -v nq_rps="$(median "$tmp/res.nginx_q" 1)" -v nq_cpu="$(median "$tmp/res.nginx_q" 3)" \
  -v hq_rps="$(median "$tmp/res.healthz_q" 1)" -v sq_rps="$(median "$tmp/res.status_q" 1)" \
  -v pq_rps="$(median "$tmp/res.page_q" 1)" -v hq_cpu="$(median "$tmp/res.healthz_q" 3)" \
  -v sq_cpu="$(median "$tmp/res.status_q" 3)" -v pq_cpu="$(median "$tmp/res.page_q" 3)" \
  -v hq_busy="$(busy "$tmp/res.healthz_q")" -v sq_busy="$(busy "$tmp/res.status_q")" \
  -v pq_busy="$(busy "$tmp/res.page_q")" -v nq_busy="$(busy "$tmp/res.nginx_q")" \
  -v rss_idle="$(median "$tmp/res.rss_idle" 1)" -v rss_load="$(median "$tmp/res.rss_load" 1)" \
  -v c_before="$conn_before" -v c_with="$conn_with" \
  -v thr="$(median "$tmp/res.threads" 1)" -v start_fake="$start_fake" -v start_true="$start_true" -v start_none="$start_none" -v size="$size" \
  -v calls_n="$calls_count" -v calls_pinned="$(cat "$tmp/calls.status_pinned")" \
  -v calls_all="$(cat "$tmp/calls.status_all")" -v calls_nginx="$(cat "$tmp/calls.nginx")" \
  -v submit_ms="$submit_ms" -v true3_ms="$true3_ms" -v day="$(date +%F)" -v cores="$(nproc)" \
  -v load_before="$load_before" -v load_after="$load_after" '
  function ms(v) { return sprintf("%.3f ms", v / 1000) }
  function us(ns) { return sprintf("%.1f µs", ns / 1000) }
  function pct(b,   p) { split(b, p, "/"); return sprintf("%.0f%% / %.0f%%", p[1], p[2]) }
  function row(name, ours, ref, ratio, target, met) {
    printf "| %s | %s | %s | %s | %s | %s |\n", name, ours, ref, ratio, target, met
  }
  function yes(ok) { return ok ? "met" : "NOT met" }
  # Three decimals where a target applies, so that a ratio just short of it
  # does not read as the target itself.
  function near(r) { return sprintf("%.3f×", r) }
  BEGIN {
    print "| Figure | noctwake | nginx `return 204` | Ratio | Target | |"
    print "|---|---|---|---|---|---|"
    row("/healthz, req/s (50 conns)", sprintf("%.0f", h_rps), sprintf("%.0f", n_rps),
        near(h_rps / n_rps), "≥ 1.0×", yes(h_rps >= n_rps))
    row("/healthz, p99 latency (50 conns)", ms(h_p99), ms(n_p99),
        near(h_p99 / n_p99), "≤ 1.5×", yes(h_p99 <= 1.5 * n_p99))
    row("/api/status, req/s (50 conns)", sprintf("%.0f", s_rps), sprintf("%.0f", n_rps),
        near(s_rps / n_rps), "≥ 0.5×", yes(s_rps >= 0.5 * n_rps))
    row("/api/status, p99 latency (50 conns)", ms(s_p99), ms(n_p99), sprintf("%.2f×", s_p99 / n_p99), "", "")
    row("/ (page), req/s (50 conns)", sprintf("%.0f", p_rps), sprintf("%.0f", n_rps),
        near(p_rps / n_rps), "", "")
    row("/ (page), p99 latency (50 conns)", ms(p_p99), ms(n_p99), sprintf("%.2f×", p_p99 / n_p99), "", "")
    row("  the same page served by nginx from a file (sendfile), req/s", sprintf("%.0f", p_rps), sprintf("%.0f", np_rps),
        sprintf("%.2f×", p_rps / np_rps), "", "")
    row("/healthz, p99 latency (1 conn)", ms(h1_p99), ms(n1_p99), sprintf("%.2f×", h1_p99 / n1_p99), "", "")
    row("/healthz, server CPU time per request (50 conns)", us(h_cpu), us(n_cpu), sprintf("%.2f×", h_cpu / n_cpu), "", "")
    row("/api/status, server CPU time per request", us(s_cpu), us(n_cpu), sprintf("%.2f×", s_cpu / n_cpu), "", "")
    row("/ (page), server CPU time per request", us(p_cpu), us(n_cpu), sprintf("%.2f×", p_cpu / n_cpu), "", "")
    row("  the same page served by nginx from a file, its CPU time per request", us(p_cpu), us(np_cpu),
        sprintf("%.2f×", p_cpu / np_cpu), "", "")
    row("/ (page) gzip (Accept-Encoding: gzip), req/s (50 conns), against nginx gzip_static", sprintf("%.0f", pg_rps),
        sprintf("%.0f", ng_gz_rps), sprintf("%.2f×", pg_rps / ng_gz_rps), "", "")
    row("  its server CPU time per request", us(pg_cpu), us(ng_gz_cpu), sprintf("%.2f×", pg_cpu / ng_gz_cpu), "", "")
    row("  CPU 0 (server) / CPU 1 (wrk) busy", pct(pg_busy), pct(ng_gz_busy), "", "", "")
    held = sprintf(", each server held to %d%% of CPU 0", quota)
    row("/healthz, req/s (50 conns)" held, sprintf("%.0f", hq_rps), sprintf("%.0f", nq_rps),
        near(hq_rps / nq_rps), "≥ 1.0×", yes(hq_rps >= nq_rps))
    row("/api/status, req/s (50 conns)" held, sprintf("%.0f", sq_rps), sprintf("%.0f", nq_rps),
        near(sq_rps / nq_rps), "≥ 0.8×", yes(sq_rps >= 0.8 * nq_rps))
    row("/ (page), req/s (50 conns)" held, sprintf("%.0f", pq_rps), sprintf("%.0f", nq_rps),
        near(pq_rps / nq_rps), "", "")
    row("/ (page), req/s (50 conns)" held ", against nginx serving the same file", sprintf("%.0f", pq_rps),
        sprintf("%.0f", npq_rps), near(pq_rps / npq_rps), "≥ 1.0×", yes(pq_rps >= npq_rps))
    row("  its server CPU time per request, held", us(pq_cpu), us(npq_cpu), near(pq_cpu / npq_cpu), "≤ 1.0×",
        yes(pq_cpu <= npq_cpu))
    row("/ (page) gzip, req/s (50 conns)" held ", against nginx gzip_static of the same file",
        sprintf("%.0f", pgq_rps), sprintf("%.0f", ngq_gz_rps), near(pgq_rps / ngq_gz_rps), "≥ 1.0×",
        yes(pgq_rps >= ngq_gz_rps))
    row("  its server CPU time per request, held", us(pgq_cpu), us(ngq_gz_cpu), near(pgq_cpu / ngq_gz_cpu), "≤ 1.0×",
        yes(pgq_cpu <= ngq_gz_cpu))
    row("  server CPU time per request held: /healthz, /api/status, / (page)",
        sprintf("%s, %s, %s", us(hq_cpu), us(sq_cpu), us(pq_cpu)), us(nq_cpu), "", "", "")
    row("  CPU 0 (server) / CPU 1 (wrk) busy held: /healthz, /api/status, / (page)",
        sprintf("%s, %s, %s", pct(hq_busy), pct(sq_busy), pct(pq_busy)), pct(nq_busy), "", "", "")
    row(sprintf("/api/status, system calls per request (strace -c, %d requests), pinned to CPU 0", calls_n),
        calls_pinned, calls_nginx, "", "", "")
    split(calls_all, all_n, " ")
    row(sprintf("  the same, the service on all %d CPUs", cores), calls_all, "", "", "≤ 4.5", yes(all_n[1] <= 4.5))
    row("CPU 0 (server) / CPU 1 (wrk) busy, /healthz", pct(h_busy), pct(n_busy), "", "", "")
    row("CPU 0 (server) / CPU 1 (wrk) busy, /api/status", pct(s_busy), pct(n_busy), "", "", "")
    row("CPU 0 (server) / CPU 1 (wrk) busy, / (page)", pct(p_busy), pct(n_busy), "", "", "")
    row("  the same page served by nginx from a file", pct(p_busy), pct(np_busy), "", "", "")
    row("Idle RSS after start", sprintf("%.2f MiB", rss_idle / 1024), "", "", "≤ 1.5 MiB", yes(rss_idle <= 1536))
    row("RSS after the load", sprintf("%.2f MiB", rss_load / 1024), "", "", "", "")
    per = (c_with - c_before) * 1024 / 10000
    row("RSS per idle keep-alive connection (10,000 held)", sprintf("%.0f B", per), "", "", "≤ 2 KiB",
        yes(per <= 2048))
    row("Threads (pinned to 1 CPU)", thr, "", "", "", "")
    row("Start to first 204 on /healthz, restore through the sandbox fake tools (median of 15)",
        sprintf("%.2f ms", start_fake), "", "", "≤ 5 ms", yes(start_fake <= 5))
    row("  the same, restore with tools that exit at once", sprintf("%.2f ms", start_true), "", "", "≤ 5 ms",
        yes(start_true <= 5))
    row("  the same, no stored schedule", sprintf("%.2f ms", start_none), "", "", "≤ 5 ms", yes(start_none <= 5))
    row("Stripped executable", sprintf("%.2f MiB (%d B)", size / 1048576, size), "", "", "≤ 1.5 MiB",
        yes(size <= 1572864))
    row("POST /api/schedule, tools exit at once (median of 200)", sprintf("%.2f ms", submit_ms),
        "", "", "", "")
    row("  for comparison: three /bin/true runs from the client", sprintf("%.2f ms", true3_ms), "", "", "", "")
    if (idle_secs > 0) {
      split(idle_calls, idle_n, " ")
      row(sprintf("Idle, armed with whenBusy, a timer and notices: system calls of the service per minute (%d s, strace -ff)", idle_secs),
          sprintf("%.1f: %s", idle_n[1] * 60 / idle_secs, idle_calls), "", "", "≤ 16", yes(idle_n[1] * 60 / idle_secs <= 16))
      row("  its CPU time per minute", sprintf("%.4f s", idle_cpu / 1e9 * 60 / idle_secs), "", "", "≤ 0.01 s",
          yes(idle_cpu / 1e9 * 60 / idle_secs <= 0.01))
      split(idle_tools, idle_t, " ")
      row("  the tools it ran meanwhile (readings of the timer): system calls per minute", sprintf("%.1f (%s)", idle_t[1] * 60 / idle_secs, idle_tools), "", "", "", "")
      row("  their CPU time per minute", sprintf("%.4f s", idle_tool_cpu / clk_tck * 60 / idle_secs), "", "", "", "")
    }
    printf "\n%s, %d cores; load average (1, 5, 15 min) %s before, %s after.\n", day, cores, load_before, load_after
    printf "wrk -t1, keep-alive, %d s per figure, median of three alternating rounds; service and nginx on CPU 0, wrk on CPU 1; \"held\": a CPU quota of %d%% of one CPU on the server.\n", secs, quota
  }'
