#!/bin/bash
# The VM test's driver, run as root inside the guest at every boot by
# hosttest.service, from the test disk mounted at /hosttest. Each check appends
# one line to /hosttest/results.txt ("PASS step: what" or "FAIL step: what
# differed"); the host reads that file once the guest has powered off.
#
# Boot 1: install, check, log root in on the serial console, submit a
#   schedule that postpones while someone is logged in, whose off time is
#   three to four minutes ahead; check the real RTC alarm, the scheduled
#   shutdown and the status; see the service move the power-off 15 minutes
#   later, log out, and wait for the service's power-off at the new time.
# Boot 2: the history says the alarm woke the host; the RTC is held open
#   during boot; the re-arm from the stored file;
#   a re-arm on a plain service start with nothing logged; a wake time before
#   the off time (a deferred alarm); an RTC keeping local time; cancel; the
#   package upgraded (still armed), removed (disarmed, schedule kept), purged
#   and installed again. Then power off.
# Boots 3 to 6: a weekend on the one-day RTC (see boot3), then a shutdown
#   cancelled on the host and re-armed by the service 5 minutes later.
# Boots 7 to 9: the owner's week and a wake for a job (see boot7): Saturday's
#   own off time, skipped; Sunday's power-off with the job's alarm; the job's
#   wake, the job, and the power-off after it with the morning's alarm left.
# A run from a later boot (a file "from" on the test disk) first installs the
#   service in a boot of its own (prepare).
set -u
# It cancels and schedules shutdowns and programs the RTC: only in the guest.
if [[ $(cat /etc/hostname 2>/dev/null) != noctwake-guest ]] || ! mountpoint -q /hosttest; then
  echo "drive.sh runs only inside the test guest" >&2
  exit 2
fi
T=/hosttest
R=$T/results.txt
STATE=/var/lib/hosttest
URL=http://127.0.0.1:3000
RTC=rtc0
PHRASE='确认定时开关机'
ZONE=Asia/Shanghai
SYSRTC=/sys/class/rtc/$RTC
FILE=/qorvix/var/daily-schedule.json
mkdir -p "$STATE"

# Steps whose behaviour this tree does not have yet, left out until it does
# (none now). held: the re-arm at boot retried while another program holds
# the RTC (left out, the second boot checks a plain re-arm at boot instead);
# local: the status of an RTC that keeps local time; check: `noctwake check`.
LEFT_OUT=()

say() { echo "$*" >>"$R"; echo "hosttest: $*"; sync; }
pass() { say "PASS $1: $2"; }
fail() { say "FAIL $1: $2"; }
# expect STEP WHAT EXPECTED ACTUAL
expect() {
  if [[ "$3" == "$4" ]]; then pass "$1" "$2 is ${3:-empty}"; else fail "$1" "$2: expected '$3', got '$4'"; fi
}
# expect_near STEP WHAT EXPECTED ACTUAL SLACK: whole seconds within SLACK.
# rtcwake corrects for the drift between the RTC and the system clock, which
# moves an alarm by a second.
expect_near() {
  local d
  if [[ ! "$4" =~ ^[0-9]+$ ]]; then fail "$1" "$2: expected $3 ($(utc "$3")), got '$4'"; return; fi
  d=$(($4 - $3))
  if ((d >= -$5 && d <= $5)); then
    pass "$1" "$2 is $4 ($(utc "$4")), ${d} s from $3"
  else
    fail "$1" "$2: expected $3 ($(utc "$3")), got $4 ($(utc "$4")), ${d} s off"
  fi
}
# left_out STEP: true (and says so) when STEP is left out.
left_out() {
  [[ " ${LEFT_OUT[*]} " == *" $1 "* ]] || return 1
  say "LEFT-OUT $1: not checked, see LEFT_OUT in tests/host/guest/drive.sh"
}
utc() { date -u -d "@$1" '+%Y-%m-%d %H:%M:%S UTC'; }
rfc() { date -d "@$1" +%Y-%m-%dT%H:%M:%S%:z; }
hhmm() { date -d "@$1" +%H:%M; }
# The first whole minute at least $1 seconds from now.
minute_after() { echo $((($(date +%s) + $1 + 59) / 60 * 60)); }

# http METHOD PATH [BODY]: sets CODE and BODY.
http() {
  local args=(-sS -o /tmp/body -w '%{http_code}' -X "$1" "$URL$2")
  [[ $# -ge 3 ]] && args+=(-H 'Content-Type: application/json' --data-binary "$3")
  CODE=$(curl "${args[@]}" 2>/tmp/curl.err) || CODE="curl failed: $(cat /tmp/curl.err)"
  BODY=$(cat /tmp/body 2>/dev/null)
}
json() { jq -r "$1" <<<"$BODY" 2>/dev/null; }

wait_healthz() {
  for _ in $(seq "$1"); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' "$URL/healthz") == 204 ]] && return 0
    sleep 1
  done
  return 1
}
# submit STEP OFF WAKE WAKE_AT [MEMBERS]: the reply's offAt and wakeAt
# against OFF and WAKE_AT; MEMBERS (",..." JSON) go into the request.
submit() {
  local body
  body=$(printf '{"rtc":"%s","offTime":"%s","wakeTime":"%s","confirm":"%s"%s}' "$RTC" "$(hhmm "$2")" "$(hhmm "$3")" "$PHRASE" "${5:-}")
  http POST /api/schedule "$body"
  say "INFO $1: POST /api/schedule $body -> $CODE $BODY"
  expect "$1" "reply status" 200 "$CODE"
  expect "$1" "reply offAt" "$(rfc "$2")" "$(json .offAt)"
  expect "$1" "reply wakeAt" "$(rfc "$4")" "$(json .wakeAt)"
}
wakealarm() { cat "$SYSRTC/wakealarm" 2>/dev/null; }
procrtc() { sed -n "s/^$1[[:space:]]*: //p" /proc/driver/rtc; }
# alarm STEP WAKE_AT RTC_ZONE: the kernel's alarm, as the sysfs file and as
# /proc/driver/rtc show it, against WAKE_AT; the RTC counts in RTC_ZONE.
alarm() {
  # The kernel reads the RTC's date and time as UTC.
  local as_utc
  as_utc=$(date -u -d "$(TZ=$3 date -d "@$2" '+%Y-%m-%d %H:%M:%S')" +%s)
  expect_near "$1" "$SYSRTC/wakealarm" "$as_utc" "$(wakealarm)" 2
  local got
  got=$(date -u -d "$(procrtc alrm_date) $(procrtc alrm_time)" +%s 2>/dev/null)
  expect_near "$1" "/proc/driver/rtc alarm (RTC time read as UTC)" "$as_utc" "$got" 2
  expect "$1" "/proc/driver/rtc alarm_IRQ" yes "$(procrtc alarm_IRQ)"
}
# shutdown_at STEP OFF: systemd's scheduled power-off, at OFF rounded up to
# the minute counted from the service's call.
shutdown_at() {
  local f=/run/systemd/shutdown/scheduled usec mode
  if [[ ! -f $f ]]; then fail "$1" "no shutdown scheduled ($f missing), expected a power-off at $(rfc "$2")"; return; fi
  usec=$(sed -n 's/^USEC=//p' "$f"); mode=$(sed -n 's/^MODE=//p' "$f")
  expect "$1" "scheduled shutdown mode" poweroff "$mode"
  local at=$((usec / 1000000))
  if ((at >= $2 && at < $2 + 60)); then
    pass "$1" "shutdown scheduled at $(rfc "$at"), within the minute after offAt $(rfc "$2")"
  else
    fail "$1" "shutdown scheduled at $(rfc "$at"), expected within the minute after offAt $(rfc "$2")"
  fi
}
# status STEP OFF WAKE WAKE_AT
status() {
  http GET /api/status
  say "INFO $1: GET /api/status -> $CODE $BODY"
  expect "$1" "status code" 200 "$CODE"
  expect "$1" "status schedule" "$RTC $(hhmm "$3") $(hhmm "$2") true" \
    "$(json '"\(.schedule.rtc) \(.schedule.wakeTime) \(.schedule.offTime) \(.schedule.enabled)"')"
  expect "$1" "status live.alarmSet" true "$(json .live.alarmSet)"
  # The alarm may sit a second off wakeAt (rtcwake's drift correction).
  local at; at=$(json .live.alarmAt)
  expect_near "$1" "status live.alarmAt $at, as seconds," "$4" "$(date -d "$at" +%s 2>/dev/null)" 2
}
# The power-off systemd has scheduled, as the status writes it (local zone).
scheduled_rfc() {
  local usec; usec=$(sed -n 's/^USEC=//p' /run/systemd/shutdown/scheduled 2>/dev/null)
  [[ -n $usec ]] && rfc $((usec / 1000000))
}
stored() {
  expect "$1" "$FILE" "$2" "$(cat "$FILE" 2>&1)"
}
schedule_record() { printf '{"rtc":"%s","wakeTime":"%s","offTime":"%s","enabled":true%s}' "$RTC" "$(hhmm "$2")" "$(hhmm "$1")" "${3:-}"; }

# console_login: root logged in on the serial console by an autologin getty
# (a drop-in under /run, gone at the next boot), once logind has the session.
GETTY=serial-getty@ttyS0.service
console_login() {
  local d=/run/systemd/system/$GETTY.d
  mkdir -p "$d"
  printf '%s\n' '[Service]' 'ExecStart=' \
    'ExecStart=-/sbin/agetty --autologin root --keep-baud 115200,57600,38400,9600 %I $TERM' >"$d/autologin.conf"
  systemctl daemon-reload
  systemctl restart "$GETTY"
  for _ in $(seq 60); do console_session && break; sleep 1; done
  if console_session; then
    pass login "root logged in on ttyS0: $(tr '\n' ' ' <"$(console_session)")"
  else
    fail login "no logind session on ttyS0 within 60 s: $(loginctl list-sessions --no-legend 2>&1 | tr '\n' '|')"
  fi
}
# The file of an active session on ttyS0, as logind keeps it.
console_session() {
  local f
  for f in /run/systemd/sessions/*; do
    [[ $f == *.ref ]] && continue
    grep -qx 'TTY=ttyS0' "$f" 2>/dev/null && grep -qE '^STATE=(active|online)$' "$f" && { echo "$f"; return 0; }
  done
  return 1
}
# console_logout: the getty and its login end; logind closes the session.
console_logout() {
  systemctl stop "$GETTY"
  rm -rf "/run/systemd/system/$GETTY.d"
  systemctl daemon-reload
  for _ in $(seq 60); do console_session >/dev/null || break; sleep 1; done
  if console_session >/dev/null; then fail logout "the session on ttyS0 is still open"; else pass logout "no session on ttyS0"; fi
}
# What the service's own process wrote to the journal since the cursor $1,
# or in this whole boot.
# The service's log lines but its line per event (an arming, a postponement,
# a cancel, a power-off, a start's night): what is left is what went wrong.
EVENT_LINE='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} (已安排：|正在使用（.*），关机推迟到 |每日计划已取消，主机不再定时关机$|主机正在关机$|开机：)'
service_log() {
  journalctl --sync 2>/dev/null
  if [[ -n $1 ]]; then
    journalctl --after-cursor "$1" _SYSTEMD_UNIT=noctwake.service -o cat 2>/dev/null
  else
    journalctl -b _SYSTEMD_UNIT=noctwake.service -o cat 2>/dev/null
  fi | { LC_ALL=C grep -Ev "$EVENT_LINE" || true; }
}
cursor() { journalctl -n 0 --show-cursor 2>/dev/null | sed -n 's/^-- cursor: //p'; }
save_logs() {
  journalctl -b -o short-precise >"$T/journal-boot$1.txt" 2>&1
  cp /proc/driver/rtc "$T/proc-driver-rtc-boot$1.txt" 2>/dev/null
  sync
}

install_service() {
  local deb
  deb=$(ls "$T"/noctwake_*.deb 2>/dev/null | head -n 1)
  if [[ -n $deb ]]; then
    if dpkg -i "$deb" >"$T/dpkg.txt" 2>&1; then
      pass install "dpkg -i $(basename "$deb")"
    else
      fail install "dpkg -i $(basename "$deb") failed: $(tail -n 5 "$T/dpkg.txt")"
    fi
  else
    install -m 0755 "$T/noctwake" /usr/sbin/noctwake
    install -m 0644 "$T/noctwake.service" /etc/systemd/system/noctwake.service
    mkdir -p -m 0755 /qorvix/var
    systemctl daemon-reload
    systemctl enable --now noctwake.service >/dev/null 2>&1
    pass install "executable and unit installed (no Debian package in this tree)"
  fi
  expect install "noctwake.service enabled" enabled "$(systemctl is-enabled noctwake.service 2>&1)"
  if wait_healthz 120; then pass install "GET /healthz answers 204"; else fail install "GET /healthz did not answer 204 within 120 s"; fi
  expect install "noctwake.service active" active "$(systemctl is-active noctwake.service 2>&1)"
}

# `noctwake check` on a host that has all it needs: no ✗ line, and a ✓ line
# for each requirement this guest meets.
check_host() {
  local out rc want
  out=$(timeout 60 noctwake check 2>&1); rc=$?
  printf '%s\n' "$out" >"$T/check.txt"
  say "INFO check: noctwake check exited $rc: $(tr '\n' '|' <<<"$out")"
  expect check "noctwake check exit status" 0 "$rc"
  expect check "lines marked ✗" "" "$(grep '^✗' <<<"$out")"
  local wants=("privileges: root" "noctwake.service: enabled and active" "$RTC: wake alarm supported"
    "$RTC: wakeup enabled" "/etc/adjtime: the RTC keeps UTC" "local zone: $ZONE" "/qorvix/var: writable"
    "process 1's namespaces: entered" "port 3000: served by a running instance")
  if dmesg | grep -q 'rtc_cmos.*alarms up to one day'; then wants+=("$RTC: alarms up to one day (kernel: rtc_cmos"); fi
  for want in "${wants[@]}"; do
    if grep -qF "✓ $want" <<<"$out"; then pass check "✓ $want"; else fail check "no line '✓ $want'"; fi
  done
  expect check "the last line" "tonight: no schedule is set, so the host stays on" "$(tail -n 1 <<<"$out")"
}

# check_tonight STEP OFF WAKE: `noctwake check` finds the power-off and the
# alarm it set, read from process 1's files and the RTC.
check_tonight() {
  local out rc
  out=$(timeout 60 noctwake check 2>&1); rc=$?
  printf '%s\n' "$out" >"$T/check-$1.txt"
  expect "$1" "noctwake check exit status" 0 "$rc"
  expect "$1" "noctwake check's last line" "tonight: off $(hhmm "$2"), wake $(hhmm "$3") — armed" "$(tail -n 1 <<<"$out")"
}

# The package's upgrade keeps the host armed; its removal disarms it and
# keeps the schedule; its purge deletes the schedule.
remove_package() {
  local deb off wake
  deb=$(ls "$T"/noctwake_*.deb 2>/dev/null | head -n 1)
  [[ -n $deb ]] || return 0
  off=$(minute_after 7200); wake=$((off + 3600))
  submit remove "$off" "$wake" "$wake"
  local f=/run/systemd/shutdown/scheduled m0
  m0=$(stat -c %Y "$f" 2>/dev/null || echo 0)
  sleep 1
  if dpkg -i "$deb" >"$T/dpkg-upgrade.txt" 2>&1; then pass upgrade "dpkg -i again"; else fail upgrade "dpkg -i again failed: $(tail -n 5 "$T/dpkg-upgrade.txt")"; fi
  wait_healthz 60
  # The new version's start re-arms (shutdown -c, rtcwake, shutdown -h): the
  # scheduled power-off is written anew once it is through.
  for _ in $(seq 60); do
    [[ -f $f ]] && (($(stat -c %Y "$f") > m0)) && break
    sleep 2
  done
  wait_alarm upgrade 60 "$wake"
  alarm upgrade "$wake" UTC
  shutdown_at upgrade "$off"
  check_tonight upgrade "$off" "$wake"
  if dpkg -r noctwake >"$T/dpkg-remove.txt" 2>&1; then pass remove "dpkg -r"; else fail remove "dpkg -r failed: $(tail -n 5 "$T/dpkg-remove.txt")"; fi
  expect remove "$SYSRTC/wakealarm" "" "$(wakealarm)"
  if [[ -e /run/systemd/shutdown/scheduled ]]; then
    fail remove "a shutdown is still scheduled: $(tr '\n' ' ' </run/systemd/shutdown/scheduled)"
  else
    pass remove "no shutdown scheduled"
  fi
  stored remove "$(schedule_record "$off" "$wake")"
  dpkg -P noctwake >"$T/dpkg-purge.txt" 2>&1
  expect purge "$FILE" absent "$([[ -e $FILE ]] && echo present || echo absent)"
}

boot1() {
  ln -sf "/usr/share/zoneinfo/$ZONE" /etc/localtime
  echo "$ZONE" >/etc/timezone
  printf '0.0 0 0.0\n0\nUTC\n' >/etc/adjtime
  say "INFO boot1: kernel $(uname -r), $(rtcwake --version), zone $ZONE, $(date -R)"
  local c0; c0=$(cursor)
  install_service

  left_out check || check_host

  # Someone logged in on the console at the off time: the service checks two
  # minutes before it and moves the power-off 15 minutes later. The off time
  # three to four minutes ahead leaves a minute for the checks below first;
  # the wake an hour later leaves room for the move (it must stay 30 minutes
  # before the wake).
  console_login
  local off wake
  off=$(minute_after 185); wake=$((off + 3600))
  echo "$off $wake" >"$STATE/boot1"
  submit submit "$off" "$wake" "$wake" ',"whenBusy":{"sessions":true}'
  alarm alarm "$wake" UTC
  shutdown_at shutdown "$off"
  status status "$off" "$wake" "$wake"
  stored file "$(schedule_record "$off" "$wake" ',"whenBusy":{"sessions":true,"ports":[],"processes":[]}')"
  check_tonight tonight "$off" "$wake"
  expect log "service log lines since start" "" "$(service_log "$c0")"

  local moved=$((off + 900)) until=""
  for _ in $(seq 200); do
    http GET /api/status
    until=$(json '.live.postponed.until // empty')
    [[ -n $until ]] && break
    (( $(date +%s) > off )) && break
    sleep 2
  done
  say "INFO postpone: GET /api/status -> $CODE $BODY"
  expect postpone "status live.postponed" "{\"until\":\"$(rfc "$moved")\",\"reason\":\"终端会话 ttyS0\"}" \
    "$(jq -c .live.postponed <<<"$BODY")"
  shutdown_at postpone "$moved"
  http GET /api/history
  expect postpone "the history's last event" "postpone $(rfc "$moved") 终端会话 ttyS0" \
    "$(json '.events[-1] | "\(.event) \(.until) \(.reason)"')"
  console_logout
  off=$moved

  # Next boot: something holds the RTC open while the service starts.
  if ! left_out held; then
    install -m 0755 "$T/rtc-hold" /usr/local/sbin/rtc-hold
    install -m 0644 "$T/rtc-hold.service" /etc/systemd/system/rtc-hold.service
    systemctl enable rtc-hold.service >/dev/null 2>&1
  fi
  echo 2 >"$STATE/stage"
  say "OFFAT $off"
  say "WAKEAT $wake"
  save_logs 1
  # Without a scheduled power-off the host would wait in vain.
  [[ -f /run/systemd/shutdown/scheduled ]] || exit 1
}

# wait_alarm STEP SECONDS WANT: until the wakealarm file holds WANT (+-2 s).
wait_alarm() {
  local a
  for _ in $(seq $(($2 / 2))); do
    a=$(wakealarm)
    [[ $a =~ ^[0-9]+$ ]] && (( a - $3 >= -2 && a - $3 <= 2 )) && return 0
    sleep 2
  done
  return 1
}
# wait_armed STEP SECONDS WANT: the alarm at WANT and then a power-off
# scheduled. The service sets the alarm first and schedules the power-off only
# once the wake is safe, so a check between the two steps sees no power-off.
wait_armed() {
  wait_alarm "$@" || return 1
  for _ in $(seq 30); do
    [[ -f /run/systemd/shutdown/scheduled ]] && return 0
    sleep 1
  done
  return 1
}

boot2() {
  local off wake
  read -r off wake <"$STATE/boot1"
  say "INFO boot2: $(date -R), uptime $(cut -d' ' -f1 /proc/uptime) s"
  if wait_healthz 120; then pass boot "service up after the boot"; else fail boot "GET /healthz did not answer 204 within 120 s of the driver's start"; fi
  # The boot came at the armed wake, as the alarm's would: the history says so.
  local starts
  for _ in $(seq 30); do
    http GET /api/history
    starts=$(json '[.events[] | select(.event == "start") | .byAlarm] | map(tostring) | join(" ")')
    [[ $starts == *" "* ]] && break
    sleep 1
  done
  expect history "the two starts' byAlarm in the history" "false true" "$starts"
  # Last night as the owner reads it: powered off (late, after the postponement)
  # and woken on time by its alarm.
  local night said
  night=$(json '[.nights[] | select(.outcome != "planned")] | last | .outcome')
  said=$(json '[.nights[] | select(.outcome != "planned")] | last | .text')
  expect history "last night's outcome in the history" "onTime" "$night"
  if [[ $said == *按时开机 ]]; then pass history "last night's line: $said"
  else fail history "last night's line: expected one ending in 按时开机, got '$said'"; fi

  # The host starts this boot with its clock at boot 1's wakeAt, as if the
  # RTC had woken it. The stored schedule, re-armed: the off time is past
  # today, so the next power-off is tomorrow's, and the wake follows it, less
  # than a day ahead.
  local off1=$((off + 86400)) wake1=$((wake + 86400))
  if [[ -e /etc/systemd/system/rtc-hold.service ]]; then
    local held; held=$(tr '\n' ' ' </run/rtc-held 2>/dev/null)
    if [[ $held =~ ^[0-9]+ ]]; then
      pass held "rtc-hold held $RTC from $(rfc "${held%% *}")"
    else
      fail held "rtc-hold did not hold $RTC (/run/rtc-held: '$held')"
    fi
    # Once the RTC is free the re-arm must get through.
    wait_armed held 180 "$wake1"
    alarm held "$wake1" UTC
    shutdown_at held "$off1"
    status held "$off1" "$wake1" "$wake1"
    local log; log=$(service_log "")
    say "INFO held: service log: $(tr '\n' '|' <<<"$log")"
    if grep -q 'busy' <<<"$log"; then
      pass held "the re-arm at boot met the held RTC (busy)"
    else
      fail held "no failed re-arm logged while the RTC was held; the hold did not overlap the re-arm"
    fi
    systemctl disable rtc-hold.service >/dev/null 2>&1
  else
    wait_armed rearm 120 "$wake1"
    alarm rearm "$wake1" UTC
    shutdown_at rearm "$off1"
    status rearm "$off1" "$wake1" "$wake1"
    expect rearm "service log lines in this boot" "" "$(service_log "")"
  fi

  # A plain start of the service re-arms from the file with nothing logged.
  rtcwake -d "$RTC" -m disable >/dev/null 2>&1
  shutdown -c 2>/dev/null
  expect restart "alarm cleared before the restart" "" "$(wakealarm)"
  c0=$(cursor)
  systemctl restart noctwake.service
  wait_healthz 60
  wait_armed restart 120 "$wake1"
  alarm restart "$wake1" UTC
  shutdown_at restart "$off1"
  expect restart "service log lines since the restart" "" "$(service_log "$c0")"

  # A wake time before the off time: the alarm follows the power-off, which
  # puts it more than a day ahead. An RTC whose alarm reaches only a day ahead
  # (the kernel says so at boot) refuses it now; the service accepts the
  # schedule and sets the alarm later, before the power-off (deferred).
  local off2 wake2
  off2=$(minute_after 7200); wake2=$((off2 - 3600))
  if dmesg | grep -q 'rtc_cmos.*alarms up to one day'; then
    say "INFO wake-before-off: this RTC's alarm reaches one day ahead: $(dmesg | grep -m1 -o 'rtc_cmos.*alarms up to one day.*')"
    submit wake-before-off "$off2" "$wake2" $((wake2 + 86400))
    shutdown_at wake-before-off "$off2"
    http GET /api/status
    expect wake-before-off "status live.alarmReach" deferred "$(json .live.alarmReach)"
    expect wake-before-off "status live.offAt" "$(scheduled_rfc)" "$(json .live.offAt)"
  else
    submit wake-before-off "$off2" "$wake2" $((wake2 + 86400))
    alarm wake-before-off $((wake2 + 86400)) UTC
    shutdown_at wake-before-off "$off2"
    status wake-before-off "$off2" "$wake2" $((wake2 + 86400))
  fi

  # An RTC that keeps local time: /etc/adjtime says LOCAL and the RTC counts
  # in the zone's wall clock, so the kernel's wakealarm is the wall clock read
  # as UTC, while the status must still say wakeAt. Both within a day.
  local off3 wake3
  off3=$(minute_after 7200); wake3=$((off3 + 3600))
  if left_out local; then
    :
  elif hwclock --systohc --localtime 2>"$T/hwclock.txt"; then
    expect local "/etc/adjtime third line" LOCAL "$(sed -n 3p /etc/adjtime)"
    submit local "$off3" "$wake3" "$wake3"
    alarm local "$wake3" "$ZONE"
    shutdown_at local "$off3"
    status local "$off3" "$wake3" "$wake3"
  else
    fail local "hwclock --systohc --localtime failed: $(cat "$T/hwclock.txt")"
  fi
  hwclock --systohc --utc

  # Cancel: no alarm, no shutdown, the empty record.
  http POST /api/cancel
  expect cancel "reply status" 204 "$CODE"
  expect cancel "$SYSRTC/wakealarm" "" "$(wakealarm)"
  expect cancel "/proc/driver/rtc alarm_IRQ" no "$(procrtc alarm_IRQ)"
  if [[ -e /run/systemd/shutdown/scheduled ]]; then
    fail cancel "a shutdown is still scheduled: $(tr '\n' ' ' </run/systemd/shutdown/scheduled)"
  else
    pass cancel "no shutdown scheduled"
  fi
  stored cancel '{"rtc":"","wakeTime":"","offTime":"","enabled":false}'
  http GET /api/status
  expect cancel "status schedule and live" '{"enabled":false,"offTime":"","rtc":"","wakeTime":""} {"alarmSet":false}' \
    "$(jq -cS .schedule <<<"$BODY") $(jq -cS .live <<<"$BODY")"
  expect cancel "service log lines" "" "$(service_log "$c0")"

  remove_package
  # The boots that follow need the service again.
  [[ -x /usr/sbin/noctwake ]] || install_service

  # The weekend boots that follow keep Europe/Berlin's clock.
  ln -sf /usr/share/zoneinfo/Europe/Berlin /etc/localtime
  echo Europe/Berlin >/etc/timezone
  echo 3 >"$STATE/stage"
  save_logs 2
  say "DONE boot2"
  systemctl poweroff
}

# Boots 3 to 6: a weekend on the one-day RTC, in Europe/Berlin across the
# change to summer time on Sunday 2027-03-28. Off Friday 23:00, wake 07:30 on
# weekdays: the alarm can reach only Saturday's 07:30, so Saturday and Sunday
# start on the way (pass-through) and power off again; Monday stays up.
# Each boot starts with the guest's clock where the alarm would have woken it.
B=Europe/Berlin
at() { TZ=$B date -d "$1" +%s; }
brfc() { TZ=$B date -d "@$1" +%Y-%m-%dT%H:%M:%S%:z; }
# weekend_alarm STEP WANT_RFC3339: the kernel's alarm, and the status.
weekend_alarm() {
  local want; want=$(date -d "$2" +%s)
  wait_alarm "$1" 120 "$want" || true
  expect_near "$1" "$SYSRTC/wakealarm at $2" "$want" "$(wakealarm)" 2
}
# passes_through STEP: the service powers the guest off again within two minutes.
passes_through() {
  local f=/run/systemd/shutdown/scheduled now usec
  for _ in $(seq 60); do [[ -f $f ]] && break; sleep 2; done
  now=$(date +%s); usec=$(sed -n 's/^USEC=//p' "$f" 2>/dev/null)
  if [[ -n $usec ]] && (( usec / 1000000 - now <= 120 )); then
    pass "$1" "power-off scheduled at $(brfc $((usec / 1000000))), $(( usec / 1000000 - now )) s from now"
  else
    fail "$1" "expected a power-off within 2 minutes of $(brfc "$now"), got '$(tr '\n' ' ' <"$f" 2>/dev/null)'"
  fi
}

boot3() {
  say "INFO boot3 (friday): $(date -R), uptime $(cut -d' ' -f1 /proc/uptime) s"
  wait_healthz 120 || fail friday "GET /healthz did not answer 204 within 120 s"
  local off; off=$(at '2027-03-26 23:00')
  if (( $(date +%s) > off - 40 )); then fail friday "booted too late to submit before 23:00: $(date -R)"; fi
  local body='{"rtc":"rtc0","offTime":"23:00","wakeTime":"07:30","wakeDays":["mon","tue","wed","thu","fri"],"confirm":"'$PHRASE'"}'
  http POST /api/schedule "$body"
  say "INFO friday: POST /api/schedule $body -> $CODE $BODY"
  expect friday "reply status" 200 "$CODE"
  expect friday "reply offAt" 2027-03-26T23:00:00+01:00 "$(json .offAt)"
  expect friday "reply wakeAt" 2027-03-29T07:30:00+02:00 "$(json .wakeAt)"
  # Monday is out of reach: Saturday's 07:30 is the latest wake time within a day.
  weekend_alarm friday 2027-03-27T07:30:00+01:00
  shutdown_at friday "$off"
  http GET /api/status
  expect friday "status live.alarmReach" passThrough "$(json .live.alarmReach)"
  expect friday "status live.offAt" "$(scheduled_rfc)" "$(json .live.offAt)"
  echo 4 >"$STATE/stage"
  save_logs 3
  say "DONE boot3"
}

boot4() {
  say "INFO boot4 (saturday): $(date -R), uptime $(cut -d' ' -f1 /proc/uptime) s"
  wait_healthz 120 || fail saturday "GET /healthz did not answer 204 within 120 s"
  # Sunday's 07:30 is in summer time: 05:30 UTC.
  weekend_alarm saturday 2027-03-28T05:30:00Z
  passes_through saturday
  http GET /api/status
  expect saturday "status live.alarmReach" passThrough "$(json .live.alarmReach)"
  echo 5 >"$STATE/stage"
  save_logs 4
  say "DONE boot4"
}

boot5() {
  say "INFO boot5 (sunday): $(date -R), uptime $(cut -d' ' -f1 /proc/uptime) s"
  wait_healthz 120 || fail sunday "GET /healthz did not answer 204 within 120 s"
  weekend_alarm sunday 2027-03-29T07:30:00+02:00
  passes_through sunday
  http GET /api/status
  expect sunday "status live.alarmReach (the alarm is the wake itself)" null "$(json .live.alarmReach)"
  echo 6 >"$STATE/stage"
  save_logs 5
  say "DONE boot5"
}

boot6() {
  say "INFO boot6 (monday): $(date -R), uptime $(cut -d' ' -f1 /proc/uptime) s"
  wait_healthz 120 || fail monday "GET /healthz did not answer 204 within 120 s"
  # A wake day: the usual re-arm, and the guest stays up until 23:00.
  weekend_alarm monday 2027-03-30T07:30:00+02:00
  # The re-arm sets the alarm before it schedules the power-off: wait for both.
  local f=/run/systemd/shutdown/scheduled
  for _ in $(seq 60); do [[ -f $f ]] && break; sleep 2; done
  shutdown_at monday "$(at '2027-03-29 23:00')"
  expect monday "service log lines in this boot" "" "$(service_log "")"

  # A power-off cancelled on the host: 5 minutes after the off time the
  # keeper arms the next cycle (tomorrow's off; its wake is more than a day
  # ahead on this RTC, so the alarm is deferred).
  local off wake c0
  off=$(minute_after 65); wake=$((off + 600))
  c0=$(cursor)
  submit keeper "$off" "$wake" "$wake"
  shutdown -c
  http GET /api/status
  expect keeper "status live.offAt after shutdown -c" null "$(json .live.offAt)"
  sleep $(( off + 300 - $(date +%s) ))
  for _ in $(seq 30); do [[ -f $f ]] && break; sleep 1; done
  pass keeper "waited until 5 minutes after the off time: $(brfc "$(date +%s)")"
  shutdown_at keeper $((off + 86400))
  http GET /api/status
  say "INFO keeper: GET /api/status -> $CODE $BODY"
  expect keeper "status live.offAt" "$(scheduled_rfc)" "$(json .live.offAt)"
  expect keeper "status live.alarmReach" deferred "$(json .live.alarmReach)"
  expect keeper "service log lines" "" "$(service_log "$c0")"

  http POST /api/cancel
  expect keeper "cancel" 204 "$CODE"
  echo 7 >"$STATE/stage"
  save_logs 6
  say "DONE boot6"
  systemctl poweroff
}

# Boots 7 to 9: the owner's week and a wake for a job, in Europe/Berlin
# (summer time) on the one-day RTC. Off 23:00, but Saturday's own off 22:00,
# wake 07:30; the job is a real systemd timer on Monday at 03:00 whose service
# runs a minute. Saturday night is skipped, so the guest stays up past 22:00;
# Sunday's power-off at 23:00 arms the job's alarm (02:55) instead of the
# morning's; woken by it, the guest stays up while the job runs and powers off
# again with the morning wake armed.
JOB=nightjob
# job_units: the timer and its oneshot service, the timer started at boot.
job_units() {
  cat >/etc/systemd/system/$JOB.timer <<'UNIT'
[Unit]
Description=Night job of the VM test
[Timer]
OnCalendar=Mon *-*-* 03:00:00
AccuracySec=1s
Persistent=false
[Install]
WantedBy=timers.target
UNIT
  cat >/etc/systemd/system/$JOB.service <<UNIT
[Unit]
Description=Night job of the VM test (runs a minute)
[Service]
Type=oneshot
ExecStart=/bin/sh -c 'date +%%s >$STATE/job-start; sleep 60; date +%%s >$STATE/job-end'
UNIT
  systemctl daemon-reload
  systemctl enable --now $JOB.timer >/dev/null 2>&1
  expect week "$JOB.timer enabled" enabled "$(systemctl is-enabled $JOB.timer 2>&1)"
  say "INFO week: $(TZ=UTC systemctl show --timestamp=unix -p UnitFileState,NextElapseUSecRealtime,LastTriggerUSec,Unit -- $JOB.timer | tr '\n' ' ')"
}
# history_event STEP KIND JQ_FILTER SECONDS: the last history event of KIND,
# as JQ_FILTER prints it, waiting up to SECONDS for one; sets EVENT.
history_event() {
  EVENT=""
  for _ in $(seq "$4"); do
    http GET /api/history
    EVENT=$(json "[.events[] | select(.event == \"$2\")] | last // empty | $3")
    [[ -n $EVENT ]] && return 0
    sleep 1
  done
  say "INFO $1: no $2 event in the history within $4 s: $BODY"
  return 1
}
# status_alarm STEP WANT_RFC3339: the status's live.alarmAt (from the last GET
# /api/status), within the second rtcwake's drift correction may move it.
status_alarm() {
  local at; at=$(json .live.alarmAt)
  expect_near "$1" "status live.alarmAt $at, as seconds," "$(date -d "$2" +%s)" "$(date -d "$at" +%s 2>/dev/null)" 2
}
wait_file() { for _ in $(seq "$2"); do [[ -s $1 ]] && return 0; sleep 1; done; return 1; }

boot7() {
  say "INFO boot7 (saturday, the owner's week): $(date -R), uptime $(cut -d' ' -f1 /proc/uptime) s"
  wait_healthz 120 || fail week "GET /healthz did not answer 204 within 120 s"
  local c0 off sunday_off monday_wake
  c0=$(cursor)
  off=$(at '2027-04-03 22:00'); sunday_off=$(at '2027-04-04 23:00'); monday_wake=$(at '2027-04-05 07:30')
  job_units
  if (( $(date +%s) > off - 60 )); then fail week "booted too late to submit before 22:00: $(date -R)"; fi
  local body='{"rtc":"rtc0","offTime":"23:00","wakeTime":"07:30","offTimes":{"sat":"22:00"},"jobs":{"timers":["'$JOB'.timer"]},"confirm":"'$PHRASE'"}'
  http POST /api/schedule "$body"
  say "INFO week: POST /api/schedule $body -> $CODE $BODY"
  expect week "reply status" 200 "$CODE"
  expect week "reply offAt (Saturday's own off time)" 2027-04-03T22:00:00+02:00 "$(json .offAt)"
  expect week "reply wakeAt" 2027-04-04T07:30:00+02:00 "$(json .wakeAt)"
  weekend_alarm week 2027-04-04T07:30:00+02:00
  shutdown_at week "$off"
  http GET /api/status
  say "INFO week: GET /api/status -> $CODE $BODY"
  expect week "status schedule offTime, offTimes" '23:00 {"sat":"22:00"}' "$(json '"\(.schedule.offTime) \(.schedule.offTimes | tojson)"')"
  expect week "status live.offAt" "$(scheduled_rfc)" "$(json .live.offAt)"
  status_alarm week 2027-04-04T07:30:00+02:00
  say "INFO week: $FILE: $(cat "$FILE" 2>&1)"
  expect week "$FILE offTimes and jobs.timers" '{"sat":"22:00"} ["nightjob.timer"]' \
    "$(jq -c '.offTimes, .jobs.timers' "$FILE" 2>&1 | tr '\n' ' ' | sed 's/ $//')"

  # Skip tonight: the host stays up; the next night is armed at once.
  body='{"confirm":"'$PHRASE'","skip":true}'
  http POST /api/tonight "$body"
  say "INFO skip: POST /api/tonight $body -> $CODE $BODY"
  expect skip "reply status" 200 "$CODE"
  expect skip "reply offAt (Sunday's)" 2027-04-04T23:00:00+02:00 "$(json .offAt)"
  expect skip "reply wakeAt" 2027-04-05T07:30:00+02:00 "$(json .wakeAt)"
  shutdown_at skip "$sunday_off"
  http GET /api/status
  say "INFO skip: GET /api/status -> $CODE $BODY"
  expect skip "status schedule.nextOff" '{"offAt":"2027-04-03T22:00:00+02:00","skip":true}' "$(jq -c .schedule.nextOff <<<"$BODY")"
  expect skip "status live.offAt" "$(scheduled_rfc)" "$(json .live.offAt)"
  # Monday's wake, and the job's alarm before it, are more than a day ahead.
  expect skip "status live.alarmReach" deferred "$(json .live.alarmReach)"
  http GET /api/cycles
  say "INFO skip: GET /api/cycles -> $CODE $BODY"
  expect skip "the first of the next cycles" '2027-04-04T23:00:00+02:00 2027-04-05T07:30:00+02:00' \
    "$(json '.cycles[0] | "\(.offAt) \(.wakeAt)"')"

  # Past Saturday's off time: still up, the skip is over, Sunday's power-off stays.
  sleep $(( off + 90 - $(date +%s) ))
  pass skip "still up 90 s after Saturday's off time: $(brfc "$(date +%s)"), uptime $(cut -d' ' -f1 /proc/uptime) s"
  expect skip "poweroff.target" inactive "$(systemctl is-active poweroff.target 2>&1)"
  shutdown_at skip "$sunday_off"
  http GET /api/status
  say "INFO skip: GET /api/status -> $CODE $BODY"
  expect skip "status schedule.nextOff once passed" null "$(jq -c .schedule.nextOff <<<"$BODY")"
  expect skip "status live.offAt" "$(scheduled_rfc)" "$(json .live.offAt)"
  expect skip "service log lines in this boot" "" "$(service_log "$c0")"
  echo 8 >"$STATE/stage"
  save_logs 7
  say "DONE boot7"
  systemctl poweroff
}

boot8() {
  say "INFO boot8 (sunday, the night after the skip): $(date -R), uptime $(cut -d' ' -f1 /proc/uptime) s"
  wait_healthz 120 || fail night "GET /healthz did not answer 204 within 120 s"
  local off; off=$(at '2027-04-04 23:00')
  # The restore at boot: the job's alarm (5 minutes before 03:00) instead of 07:30.
  weekend_alarm night 2027-04-05T02:55:00+02:00
  local f=/run/systemd/shutdown/scheduled
  for _ in $(seq 60); do [[ -f $f ]] && break; sleep 2; done
  shutdown_at night "$off"
  http GET /api/status
  say "INFO night: GET /api/status -> $CODE $BODY"
  expect night "status live.jobWake" '{"at":"2027-04-05T02:55:00+02:00","job":"nightjob.timer"}' "$(jq -c .live.jobWake <<<"$BODY")"
  status_alarm night 2027-04-05T02:55:00+02:00
  expect night "status live.offAt" "$(scheduled_rfc)" "$(json .live.offAt)"
  expect night "status schedule.nextOff (the skip has passed)" null "$(jq -c .schedule.nextOff <<<"$BODY")"
  say "INFO night: $FILE: $(cat "$FILE" 2>&1)"
  # The restore at boot dropped the passed skip from the file too.
  expect night "stored nextOff (the skip has passed)" null "$(jq -c .nextOff "$FILE" 2>&1)"
  history_event night arm '"\(.offAt) \(.wakeAt) \(.job) \(.jobAt) \(.jobAlarmAt)"' 5
  expect night "the history's last arm" \
    "2027-04-04T23:00:00+02:00 2027-04-05T07:30:00+02:00 nightjob.timer 2027-04-05T03:00:00+02:00 2027-04-05T02:55:00+02:00" "$EVENT"
  expect night "service log lines in this boot" "" "$(service_log "")"
  echo 9 >"$STATE/stage"
  say "POWEROFF boot8 $off"
  save_logs 8
  say "DONE boot8"
  # The service powers the guest off at 23:00.
}

boot9() {
  say "INFO boot9 (monday 02:55, woken for the job): $(date -R), uptime $(cut -d' ' -f1 /proc/uptime) s"
  wait_healthz 120 || fail job "GET /healthz did not answer 204 within 120 s"
  local morning; morning=$(at '2027-04-05 07:30')
  history_event job jobWake '"\(.job) \(.alarmAt)"' 60
  expect job "the history's jobWake" "nightjob.timer 2027-04-05T02:55:00+02:00" "$EVENT"
  http GET /api/status
  say "INFO job: GET /api/status -> $CODE $BODY"
  expect job "status live.upForJob.job" nightjob.timer "$(json .live.upForJob.job)"
  expect job "status live.offAt while the job is ahead" null "$(json .live.offAt)"
  expect_near job "$SYSRTC/wakealarm while up for the job (07:30)" "$morning" "$(wakealarm)" 2
  # The timer starts the job at 03:00; it runs a minute.
  if wait_file "$STATE/job-start" 420; then
    pass job "$JOB.service started at $(brfc "$(cat "$STATE/job-start")")"
  else
    fail job "$JOB.service did not start by $(brfc "$(date +%s)"): $(systemctl status $JOB.timer $JOB.service 2>&1 | tr '\n' '|')"
  fi
  local start; start=$(cat "$STATE/job-start" 2>/dev/null)
  if [[ -n $start ]]; then expect_near job "the job's start" "$(at '2027-04-05 03:00')" "$start" 5; fi
  http GET /api/status
  expect job "status live.offAt while the job runs" null "$(json .live.offAt)"
  wait_file "$STATE/job-end" 120 || fail job "$JOB.service did not end within 2 minutes of its start"
  # The job's end, then the power-off a minute later with the morning wake armed.
  history_event job jobOff '"\(.offAt) \(.wakeAt) \(.alarmAt)"' 180
  local off_rfc; off_rfc=${EVENT%% *}
  local off; off=$(date -d "$off_rfc" +%s 2>/dev/null)
  expect job "the history's jobOff wakeAt and alarmAt" "2027-04-05T07:30:00+02:00 2027-04-05T07:30:00+02:00" "${EVENT#* }"
  local end; end=$(cat "$STATE/job-end" 2>/dev/null)
  if [[ -n $off && -n $end ]] && (( off > end && off <= end + 180 )); then
    pass job "jobOff's offAt $off_rfc, $(( off - end )) s after the job's end"
  else
    fail job "jobOff's offAt '$off_rfc', expected within 3 minutes after the job's end at $(brfc "${end:-0}")"
  fi
  history_event job jobEnd '"\(.job) \(.state)"' 5
  expect job "the history's jobEnd" "nightjob.timer done" "$EVENT"
  shutdown_at job "${off:-0}"
  expect_near job "$SYSRTC/wakealarm before the power-off (07:30)" "$morning" "$(wakealarm)" 2
  http GET /api/status
  say "INFO job: GET /api/status -> $CODE $BODY"
  status_alarm job 2027-04-05T07:30:00+02:00
  expect job "status live.offAt" "$(scheduled_rfc)" "$(json .live.offAt)"
  expect job "status live.jobWake and upForJob" "null null" "$(json '"\(.live.jobWake) \(.live.upForJob)"')"
  expect job "service log lines in this boot" "" "$(service_log "")"
  http GET /api/history
  say "INFO job: the history's last events: $(json '.events[-6:][] | tojson' | tr '\n' ' ')"
  echo 10 >"$STATE/stage"
  [[ -n $off ]] && say "POWEROFF boot9 $off"
  save_logs 9
  say "DONE boot9"
}

# A run that starts at a later boot (NOCTWAKE_VM_FROM, see test_vm.py): this
# first boot only installs the service and sets what the boots before would
# have left behind.
prepare() {
  local from; from=$(cat "$T/from")
  say "INFO prepare: a run from boot $from: $(date -R)"
  printf '0.0 0 0.0\n0\nUTC\n' >/etc/adjtime
  ln -sf /usr/share/zoneinfo/Europe/Berlin /etc/localtime
  echo Europe/Berlin >/etc/timezone
  install_service
  echo "$from" >"$STATE/stage"
  save_logs 0
  say "DONE prepare"
  systemctl poweroff
}

if [[ ! -e $STATE/stage && -s $T/from ]]; then prepare; exit 0; fi
case $(cat "$STATE/stage" 2>/dev/null || echo 1) in
  1) boot1 ;;
  2) boot2 ;;
  3) boot3 ;;
  4) boot4 ;;
  5) boot5 ;;
  6) boot6 ;;
  7) boot7 ;;
  8) boot8 ;;
  9) boot9 ;;
  *) say "FAIL boot: unexpected tenth boot"; exit 1 ;;
esac
