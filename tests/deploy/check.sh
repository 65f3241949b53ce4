#!/bin/bash
# The deployment checks, run inside the booted root by zv-deploy-check.service (as root,
# under real systemd and the real system bus). Writes one line per check to
# /var/lib/zv-deploy/results: "ok NAME" or "FAIL NAME: why"; "done" when all have run.
# The host (scripts/test-deploy) reads the file after the root has powered off.
# Every wait is bounded; the unit's own timeout bounds the whole run.
set -uo pipefail

out=/var/lib/zv-deploy
mkdir -p "$out"
results=$out/results
: >"$results"
exec >"$out/check.log" 2>&1
set -x

name=com.zezovavaro.fprint.zv4471
path=/com/zezovavaro/fprint/zv4471
unit=zv4471d.service
export ZV4471_SIM_SOCKET=/run/zv4471-sim/sim.sock

ok() { echo "ok $1" >>"$results"; }
fail() { echo "FAIL $1: $2" >>"$results"; }
# check NAME COMMAND...: the command's success is the check's.
check() {
  local n=$1; shift
  local why
  if why=$("$@" 2>&1); then ok "$n"; else fail "$n" "$(echo "$why" | tail -n 3 | tr '\n' ' ')"; fi
}
# until_true SECONDS COMMAND...: polls every 0.1 s.
until_true() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -lt $end ] || return 1; sleep 0.1; done
}
prop() { busctl get-property "$name" "$path" "$name" "$1"; }
unit_prop() { systemctl show -P "$1" "$unit"; }
sim_waiting() { zv4471-sim STATUS 2>/dev/null | grep -q 'waiting=1'; }
stages() { zv4471-sim STATUS | sed -n 's/.* stages=\([0-9]*\).*/\1/p'; }

daemon_pid() {
  busctl call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus \
    GetConnectionUnixProcessID s "$name" | awk '{print $2}'
}

# 1. Nothing runs until the first bus call; that call starts the unit (bus activation
#    through SystemdService=), which then owns the name with the daemon as its main process.
activation() {
  [ "$(systemctl is-active "$unit")" != active ] || { echo "already active before any call"; return 1; }
  [ "$(prop State)" = "i 1" ] || { echo "State is not 'i 1'"; return 1; }
  [ "$(systemctl is-active "$unit")" = active ] || { echo "unit not active after the call"; return 1; }
  local pid owner
  pid=$(unit_prop MainPID)
  owner=$(daemon_pid)
  grep -q "/system.slice/$unit" "/proc/$owner/cgroup" || { echo "name owner $owner not in the unit"; return 1; }
  echo "main pid $pid, name owner $owner"
}
check activation activation

# The sandbox the daemon runs in: its user, and no network interface but loopback.
sandbox() {
  local pid user links
  pid=$(daemon_pid) || return 1
  user=$(stat -c %U "/proc/$pid")
  [ "$user" = zv4471 ] || { echo "runs as $user"; return 1; }
  links=$(awk 'NR > 2 {sub(":", "", $1); print $1}' "/proc/$pid/net/dev" | tr '\n' ' ')
  [ "$links" = "lo " ] || { echo "network interfaces: $links"; return 1; }
}
check sandbox sandbox

# 2. An enrollment and a verification with zv4471ctl, the finger played with zv4471-sim.
enroll() {
  zv4471ctl enroll alice right-index-finger >"$out/enroll.out" 2>&1 &
  local ctl=$! n
  until_true 20 sim_waiting || { kill "$ctl"; echo "no capture started"; return 1; }
  n=$(stages)
  for _ in $(seq "$n"); do zv4471-sim SCAN 7 >/dev/null || return 1; done
  wait "$ctl" || { cat "$out/enroll.out"; return 1; }
  grep -q "enrolled right-index-finger for alice" "$out/enroll.out" || { cat "$out/enroll.out"; return 1; }
  local file=/var/lib/com.zezovavaro.fprint.zv4471/templates/alice/right-index-finger
  [ "$(stat -c '%a %U' "$file")" = "600 zv4471" ] || { stat "$file"; return 1; }
}
verify() {  # verify EXPECTED-LINE
  zv4471ctl verify alice >"$out/verify.out" 2>&1 &
  local ctl=$!
  until_true 20 sim_waiting || { kill "$ctl"; echo "no capture started"; return 1; }
  zv4471-sim SCAN 7 >/dev/null || return 1
  wait "$ctl" || { cat "$out/verify.out"; return 1; }
  grep -q "match: alice" "$out/verify.out" || { cat "$out/verify.out"; return 1; }
}
check enroll enroll
check verify verify

# 3. The bus policy: another user may introspect, ping and read properties; every device
#    method is refused to it with AccessDenied. Root may call every method (their own
#    errors are fine, a refusal is not).
# Each method as NAME:SIGNATURE, in the order the object declares them.
methods=$(busctl introspect "$name" "$path" "$name" | awk '$2 == "method" {print substr($1, 2) ":" $3}')
denied() { grep -q "Access denied\|AccessDenied"; }
args_for() {  # args_for SIGNATURE [BOOLEAN]: a value per argument of a simple signature
  local sig=$1 i
  for ((i = 0; i < ${#sig}; i++)); do
    case ${sig:i:1} in s) echo probe ;; b) echo "${2:-false}" ;; *) echo 0 ;; esac
  done
}
policy_other_user() {
  local as=(runuser -u tester --)
  "${as[@]}" busctl introspect "$name" "$path" >/dev/null || { echo "Introspect refused"; return 1; }
  "${as[@]}" busctl call "$name" "$path" org.freedesktop.DBus.Peer Ping || { echo "Ping refused"; return 1; }
  "${as[@]}" busctl get-property "$name" "$path" "$name" Name || { echo "Get refused"; return 1; }
  "${as[@]}" busctl call "$name" "$path" org.freedesktop.DBus.Properties GetAll s "$name" >/dev/null ||
    { echo "GetAll refused"; return 1; }
  local m sig reply count=0
  for entry in $methods; do
    m=${entry%%:*} sig=${entry#*:}; [ "$sig" = - ] && sig=""
    # shellcheck disable=SC2046
    reply=$("${as[@]}" busctl call "$name" "$path" "$name" "$m" $sig $(args_for "$sig") 2>&1) || true
    echo "$reply" | denied || { echo "$m was not refused: $reply"; return 1; }
    count=$((count + 1))
  done
  reply=$("${as[@]}" busctl set-property "$name" "$path" "$name" State i 0 2>&1) || true
  echo "$reply" | denied || { echo "Set was not refused: $reply"; return 1; }
  [ "$count" -eq 9 ] || { echo "expected 9 methods, found $count: $methods"; return 1; }
}
policy_root() {  # (Claim claims the sensor for "probe"; the release comes last)
  local m sig reply
  for entry in $methods; do
    m=${entry%%:*} sig=${entry#*:}; [ "$sig" = - ] && sig=""
    # shellcheck disable=SC2046
    reply=$(busctl call "$name" "$path" "$name" "$m" $sig $(args_for "$sig" true) 2>&1) || true
    ! echo "$reply" | denied || { echo "$m refused to root: $reply"; return 1; }
    # A started capture is stopped again, so that the next method finds the sensor idle.
    case $m in Enroll) busctl call "$name" "$path" "$name" StopEnroll || true ;;
               Verify) busctl call "$name" "$path" "$name" StopVerify || true ;; esac
  done
  busctl call "$name" "$path" "$name" Claim sb probe false || true
  [ "$(prop State)" = "i 1" ] || { echo "State after the calls: $(prop State)"; return 1; }
}
check policy-other-user policy_other_user
check policy-root policy_root

# 4. SIGKILL: systemd restarts the daemon, which answers again and still has the finger.
restart_after_kill() {
  local before after
  before=$(unit_prop MainPID)
  systemctl kill --signal=KILL "$unit"
  until_true 30 sh -c "[ \"\$(systemctl show -P NRestarts $unit)\" = 1 ] && [ \"\$(systemctl is-active $unit)\" = active ]" ||
    { systemctl status "$unit" --no-pager; return 1; }
  after=$(unit_prop MainPID)
  [ "$after" != "$before" ] && [ "$after" != 0 ] || { echo "main pid $before -> $after"; return 1; }
  [ "$(prop State)" = "i 1" ] || { echo "no answer after the restart"; return 1; }
}
check restart-after-kill restart_after_kill
store_survives() {
  zv4471ctl list alice | grep -q right-index-finger || { zv4471ctl list alice; return 1; }
  verify
}
check store-survives-restart store_survives

# 5. A login through the installed PAM profile: alice's finger logs her in; a user without
#    an enrolled finger falls through to the password at once (none is given, so it fails);
#    the sensor is released either way.
pam_login() {
  pam-auth-update --enable zv4471 || return 1
  grep -q pam_zv4471.so /etc/pam.d/common-auth || { echo "the profile is not in common-auth"; return 1; }
  pamtester login alice authenticate </dev/null >"$out/pam-alice.out" 2>&1 &
  local pt=$! start
  until_true 20 sim_waiting || { kill "$pt"; cat "$out/pam-alice.out"; echo "no capture started"; return 1; }
  zv4471-sim SCAN 7 >/dev/null || return 1
  wait "$pt" || { cat "$out/pam-alice.out"; return 1; }
  start=$SECONDS
  if timeout 20 pamtester login tester authenticate </dev/null >"$out/pam-tester.out" 2>&1; then
    echo "tester was let in without a finger or a password"; return 1
  fi
  [ $((SECONDS - start)) -lt 10 ] || { echo "no fall-through to the password at once"; return 1; }
  [ "$(prop State)" = "i 1" ] || { echo "State after the logins: $(prop State)"; return 1; }
}
check pam-login pam_login

# 6. The unit's exposure as systemd-analyze sees it (the packaged unit, without the test's
#    drop-in): 2.0 at most.
exposure() {
  local score
  score=$(systemd-analyze security --offline=yes "/lib/systemd/system/$unit" 2>&1 |
          sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
  echo "exposure $score"
  echo "$score" >"$out/exposure"
  awk -v s="$score" 'BEGIN {exit !(s != "" && s <= 2.0)}'
}
check exposure exposure

journalctl -u "$unit" --no-pager -o short-monotonic >"$out/journal.txt" 2>&1
echo done >>"$results"
