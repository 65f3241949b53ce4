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
store=/var/lib/com.zezovavaro.fprint.zv4471/templates
debs=/usr/local/lib/zv-deploy/debs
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
state_is() { [ "$(prop State)" = "i $1" ]; }
unit_prop() { systemctl show -P "$1" "$unit"; }
sim_waiting() { zv4471-sim STATUS 2>/dev/null | grep -q 'waiting=1'; }
stages() { zv4471-sim STATUS | sed -n 's/.* stages=\([0-9]*\).*/\1/p'; }

here=$(dirname "$0")
. "$here/sessions.sh"
. "$here/polkit-checks.sh"

# with_finger FINGER INPUT CMD...: runs CMD with INPUT (printf's format) on its standard
# input and plays FINGER on the sensor whenever a capture waits; CMD's standard output and
# error go to $out/finger.out and .err, its status is with_finger's. 60 s at most.
with_finger() {
  local finger=$1 input=$2; shift 2
  # shellcheck disable=SC2059
  printf "$input" | "$@" >"$out/finger.out" 2>"$out/finger.err" &
  local pid=$!
  play_while "$pid" "$finger"
  kill "$pid" 2>/dev/null
  wait "$pid"
}
# play_while PID FINGER: plays FINGER whenever a capture waits, while PID runs (60 s at most).
play_while() {
  local end=$((SECONDS + 60))
  while kill -0 "$1" 2>/dev/null && [ $SECONDS -lt $end ]; do
    if sim_waiting; then zv4471-sim SCAN "$2" >/dev/null; sleep 0.5; else sleep 0.1; fi
  done
}

daemon_pid() {
  busctl call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus \
    GetConnectionUnixProcessID s "$name" | awk '{print $2}'
}

# The users come with the root (make-root.sh): alice, bob and mallory with the passwords
# NAME-password, alice may use sudo; tester has no password. Alice's finger is enrolled
# under check 2.
grep -q zv-deploy /etc/hosts || echo '127.0.1.1 zv-deploy' >>/etc/hosts  # sudo looks its host up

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
enroll() {  # enroll [USER FINGER IMAGE]: as root; alice's right-index-finger, image 7 by default
  local user=${1:-alice} finger=${2:-right-index-finger} image=${3:-7}
  zv4471ctl enroll "$user" "$finger" >"$out/enroll.out" 2>&1 &
  local ctl=$! n
  until_true 20 sim_waiting || { kill "$ctl"; echo "no capture started"; return 1; }
  n=$(stages)
  for _ in $(seq "$n"); do zv4471-sim SCAN "$image" >/dev/null || return 1; done
  wait "$ctl" || { cat "$out/enroll.out"; return 1; }
  grep -q "enrolled $finger for $user" "$out/enroll.out" || { cat "$out/enroll.out"; return 1; }
  local file=$store/$user/$finger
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

# 3. The bus policy: another user may introspect, ping and read properties, and call every
#    device method; the daemon refuses it every method that names an id (tester has no
#    session, so polkit does not let it act even for itself), and the stops, with nothing
#    claimed, change nothing. Setting a property is refused by the bus (AccessDenied). Root
#    may call every method (their own errors are fine, a refusal is not).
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
    if reply=$("${as[@]}" busctl call "$name" "$path" "$name" "$m" $sig $(args_for "$sig" true) 2>&1); then
      [ -z "$sig" ] || { echo "$m was not refused: $reply"; return 1; }
    fi
    ! echo "$reply" | denied || { echo "$m did not reach the daemon: $reply"; return 1; }
    count=$((count + 1))
  done
  reply=$("${as[@]}" busctl call "$name" "$path" "$name" ListFingers s tester 2>&1) &&
    { echo "ListFingers for itself without a session: $reply"; return 1; }
  reply=$("${as[@]}" busctl set-property "$name" "$path" "$name" State i 0 2>&1) || true
  echo "$reply" | denied || { echo "Set was not refused: $reply"; return 1; }
  [ "$count" -eq 9 ] || { echo "expected 9 methods, found $count: $methods"; return 1; }
  [ "$(prop State)" = "i 1" ] || { echo "State after the calls: $(prop State)"; return 1; }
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

# 4a. polkit: the installed actions as polkitd reads them, and what it answers the daemon's
#    user about a user's processes in active, inactive and remote sessions.
check polkit-actions polkit_actions
check polkit-answers-by-session polkit_answers_by_session
# 4b. Each user for themselves, through the daemon and polkit (polkit-checks.sh).
check user-self-service self_service
check user-enroll-needs-password enroll_needs_password
check user-session-inactive-or-remote session_refusals
check mallory-not-for-alice mallory_for_others
check screen-locker-as-alice screen_locker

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

# 6. A claim ends with its owner: zv4471ctl killed (SIGKILL) while its enrollment waits for
#    the next sample leaves the sensor released, with nothing of that enrollment stored; the
#    next claimant (a verification) works.
owner_killed() {
  zv4471ctl enroll alice left-thumb >"$out/owner.out" 2>&1 &
  local ctl=$!
  until_true 20 sim_waiting || { kill "$ctl"; cat "$out/owner.out"; echo "no capture started"; return 1; }
  zv4471-sim SCAN 3 >/dev/null || return 1
  sleep 0.5
  until_true 20 sim_waiting || { kill "$ctl"; cat "$out/owner.out"; echo "no second capture"; return 1; }
  kill -KILL "$ctl"
  wait "$ctl" 2>/dev/null
  until_true 10 state_is 1 || { echo "State $(prop State) after its owner was killed"; return 1; }
  ! sim_waiting || { echo "a capture still waits"; return 1; }
  [ ! -e "$store/alice/left-thumb" ] || { echo "a template of the killed enrollment"; return 1; }
  verify
}
check claim-ends-with-owner owner_killed

# 7. Logins by finger through real setuid hosts and the packaged profile (enabled above):
#    su (run by tester, for alice) and sudo (run by alice). A finger that does not match, as
#    often as the profile's max-tries allows, falls through to the password.
# login FINGER INPUT WANT CMD...: runs CMD with_finger, and succeeds when CMD does and
# prints the line WANT (on standard output; the prompts and the module's messages go to
# standard error).
login() {
  local finger=$1 input=$2 want=$3; shift 3
  with_finger "$finger" "$input" "$@" || { echo "status $?:"; cat "$out/finger.out" "$out/finger.err"; return 1; }
  grep -qx "$want" "$out/finger.out" || { cat "$out/finger.out" "$out/finger.err"; return 1; }
}
su_as_alice=(runuser -u tester -- su alice -c 'id -un')
sudo_as_alice=(runuser -u alice -- sudo -k -S id -u)
check su-by-finger login 7 "" alice "${su_as_alice[@]}"
check su-no-match-then-password login 9 'alice-password\n' alice "${su_as_alice[@]}"
check sudo-by-finger login 7 "" 0 "${sudo_as_alice[@]}"
check sudo-no-match-then-password login 9 'alice-password\n' 0 "${sudo_as_alice[@]}"
check logins-without-polkitd polkit_stopped

# 8. A forged status: while su waits for alice's finger, another user (nobody) sends su's
#    bus connection a VerifyStatus "match" for alice, unicast, and one to everyone. su must
#    go on waiting; a finger that does not match then leaves it without a password to fail.
forged_status() {
  runuser -u tester -- su alice -c 'id -un' </dev/null >"$out/forged.out" 2>"$out/forged.err" &
  local pid=$! conn
  until_true 20 sim_waiting || { kill "$pid"; cat "$out/forged.out" "$out/forged.err"; echo "no capture started"; return 1; }
  # su's connection (the module's own) is the unique name of the su process.
  conn=$(busctl list --unique --no-legend | awk '$3 == "su" {print $1; exit}')
  [ -n "$conn" ] || { busctl list --unique --no-legend; echo "su's connection not found"; return 1; }
  local forged=(/com/zezovavaro/fprint/zv4471 "$name.VerifyStatus" string:alice int32:0 string:)
  runuser -u nobody -- dbus-send --system --type=signal --dest="$conn" "${forged[@]}" ||
    { echo "the unicast signal was not sent"; return 1; }
  runuser -u nobody -- dbus-send --system --type=signal "${forged[@]}" || { echo "the broadcast was not sent"; return 1; }
  sleep 1
  kill -0 "$pid" 2>/dev/null || { echo "su ended after the forged signals:"; cat "$out/forged.out" "$out/forged.err"; return 1; }
  play_while "$pid" 9
  if wait "$pid"; then echo "su let tester in as alice:"; cat "$out/forged.out" "$out/forged.err"; return 1; fi
  ! grep -qx alice "$out/forged.out" || { cat "$out/forged.out" "$out/forged.err"; return 1; }
}
check forged-status-from-another-user forged_status

# 9. The package's life. An upgrade in place (the same package again) restarts the running
#    daemon at once; removal stops it; installing it again answers the very first call
#    (the service manager was reloaded, no one had to do it by hand).
package_upgrade() {
  local before after
  state_is 1 || { echo "not serving before the upgrade"; return 1; }
  before=$(daemon_pid)
  dpkg -i "$debs"/zv4471_*.deb >"$out/dpkg-upgrade.log" 2>&1 || { tail -n 5 "$out/dpkg-upgrade.log"; return 1; }
  [ "$(systemctl is-active "$unit")" = active ] || { echo "not running after the upgrade"; return 1; }
  after=$(daemon_pid)
  [ -n "$after" ] && [ "$after" != "$before" ] && [ ! -e "/proc/$before" ] ||
    { echo "daemon $before -> $after: not restarted"; return 1; }
  state_is 1
}
package_removal() {
  local pid
  pid=$(daemon_pid) || { echo "not running before the removal"; return 1; }
  dpkg -r zv4471 >"$out/dpkg-remove.log" 2>&1 || { tail -n 5 "$out/dpkg-remove.log"; return 1; }
  [ ! -e "/proc/$pid" ] || { echo "zv4471d ($pid) still runs after the removal"; return 1; }
  [ "$(systemctl is-active "$unit")" != active ] || { echo "the unit is still active"; return 1; }
  ! busctl status "$name" >/dev/null 2>&1 || { echo "$name still has an owner"; return 1; }
}
package_reinstall() {
  local reply
  dpkg -i "$debs"/zv4471_*.deb >"$out/dpkg-install.log" 2>&1 || { tail -n 5 "$out/dpkg-install.log"; return 1; }
  reply=$(prop State 2>"$out/first-call.err") || { echo "the first call failed:"; cat "$out/first-call.err"; return 1; }
  [ "$reply" = "i 1" ] || { echo "the first call gave $reply"; return 1; }
  [ "$(systemctl is-active "$unit")" = active ] || { echo "not activated by the call"; return 1; }
}
check package-upgrade-restarts package_upgrade
check package-removal-stops package_removal
check package-reinstall-first-call package_reinstall

# 10. The unit's exposure as systemd-analyze sees it (the packaged unit, without the test's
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
