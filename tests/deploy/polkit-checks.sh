# The checks of who may use the sensor for whom, with the real polkitd and logind sessions
# (sourced by check.sh, which calls them; the sessions come from sessions.sh). Users other
# than root are asked about by the daemon through polkit; root never is.

actions=com.zezovavaro.fprint.zv4471

# The installed actions as polkitd reads them: ACTION:ANY:INACTIVE:ACTIVE.
action_defaults=(
  "$actions.verify:no:no:yes"
  "$actions.enroll:no:no:auth_self_keep"
  "$actions.manage:auth_admin_keep:auth_admin_keep:auth_admin_keep"
)
polkit_actions() {
  local row a any inactive active text
  for row in "${action_defaults[@]}"; do
    IFS=: read -r a any inactive active <<<"$row"
    text=$(pkaction --verbose --action-id "$a") || { echo "polkitd does not know $a"; return 1; }
    echo "$text" | grep -qx "  implicit any: *$any" &&
      echo "$text" | grep -qx "  implicit inactive: *$inactive" &&
      echo "$text" | grep -qx "  implicit active: *$active" &&
      echo "$text" | grep -q "org.freedesktop.policykit.owner -> unix-user:zv4471" ||
      { echo "$text"; return 1; }
  done
}

# as_daemon CMD...: CMD as the daemon's user zv4471 (not root), as polkit sees the daemon.
as_daemon() { setpriv --reuid=zv4471 --regid=zv4471 --clear-groups -- "$@"; }
# pk_status WHO PID ACTION: pkcheck's exit status for PID's process, checked by WHO (a
# runner: as_daemon, or "runuser -u USER --").
pk_status() {
  local pid=$2 action=$3 status=0
  read -r -a who <<<"$1"
  "${who[@]}" pkcheck --action-id "$action" --process "$pid" >/dev/null 2>&1 || status=$?
  echo "$status"
}

# What polkit answers the daemon's user for alice's processes in an active local session,
# an inactive one (bob's newer session holds seat0) and a remote one (no seat): pkcheck's
# status 0 yes, 1 no, 2 authentication needed. And another user (mallory), not an owner of
# the actions, gets no answer about alice's process at all.
polkit_answers_by_session() {
  local lp rp ls rs row where a want got bad=0
  session_hold zv-alice-local alice local || { echo "no local session for alice"; return 1; }
  session_hold zv-alice-remote alice remote || { echo "no remote session for alice"; return 1; }
  lp=$(session_pid zv-alice-local) rp=$(session_pid zv-alice-remote)
  ls=$(session_of "$lp") rs=$(session_of "$rp")
  session_is "$ls" Seat seat0 && session_is "$ls" Active yes && session_is "$rs" Seat "" ||
    { loginctl list-sessions; echo "sessions not as meant"; return 1; }
  local table=(  # WHERE ACTION WANT
    "local verify 0" "local enroll 2" "local manage 2"
    "remote verify 1" "remote enroll 1" "remote manage 2"
  )
  for row in "${table[@]}"; do
    read -r where a want <<<"$row"
    [ "$where" = local ] && pid=$lp || pid=$rp
    got=$(pk_status as_daemon "$pid" "$actions.$a")
    [ "$got" = "$want" ] || { echo "$where $a: pkcheck $got, want $want"; bad=1; }
  done
  # bob's newer local session takes seat0: alice's local session is inactive. (polkit asks
  # logind whether the USER is active, not the session, and a session without a seat always
  # is: her remote session ends first, or it would make her inactive local session count
  # as active.)
  session_end zv-alice-remote
  session_hold zv-bob-local bob local || { echo "no local session for bob"; return 1; }
  until_true 10 session_is "$ls" Active no || { loginctl list-sessions; echo "alice's session still active"; return 1; }
  for row in "verify 1" "enroll 1" "manage 2"; do
    read -r a want <<<"$row"
    got=$(pk_status as_daemon "$lp" "$actions.$a")
    [ "$got" = "$want" ] || { echo "inactive $a: pkcheck $got, want $want"; bad=1; }
  done
  loginctl activate "$ls"
  until_true 10 session_is "$ls" Active yes || { echo "alice's session not active again"; return 1; }
  got=$(pk_status as_daemon "$lp" "$actions.verify")
  [ "$got" = 0 ] || { echo "active again, verify: pkcheck $got"; bad=1; }
  # Not an owner of the actions: polkit refuses to tell mallory about alice's process.
  got=$(pk_status "runuser -u mallory --" "$lp" "$actions.verify")
  [ "$got" != 0 ] || { echo "mallory was told alice may verify"; bad=1; }
  session_end zv-bob-local; session_end zv-alice-local
  return $bad
}

# The daemon with polkit. alice's finger (7) is enrolled for "alice" by root (check 2).
# in_session runs the command with no terminal: zv4471ctl does not ask for interaction.
refused() { grep -q "not authorized"; }

# alice in her active local session: lists and verifies her own fingers with no prompt.
self_service() {
  local listed
  listed=$(in_session alice local zv4471ctl list alice </dev/null 2>&1) || { echo "list: $listed"; return 1; }
  echo "$listed" | grep -q right-index-finger || { echo "list: $listed"; return 1; }
  with_finger 7 "" in_session alice local zv4471ctl verify alice ||
    { echo "verify: status $?"; cat "$out/finger.out" "$out/finger.err"; return 1; }
  grep -q "match: alice" "$out/finger.out" || { cat "$out/finger.out" "$out/finger.err"; return 1; }
  state_is 1 || { echo "State $(prop State) afterwards"; return 1; }
}

# Enrolling needs alice's password (auth_self_keep). Without a terminal zv4471ctl does not
# let polkit ask and is refused at once, saying that no agent asked for the password; a
# call that lets polkit ask (busctl's do) with no authentication agent anywhere is refused
# at once too, not left waiting; on a terminal zv4471ctl starts pkttyagent, which asks for
# the password on that terminal: a wrong one enrolls nothing, hers enrolls.
enroll_needs_password() {
  local reply start
  reply=$(in_session alice local zv4471ctl enroll alice left-index-finger </dev/null 2>&1) &&
    { echo "enrolled without a password: $reply"; return 1; }
  echo "$reply" | grep -q "needs authentication" && echo "$reply" | grep -q "no authentication agent" ||
    { echo "no terminal: $reply"; return 1; }
  start=$SECONDS
  reply=$(in_session alice local busctl call "$name" "$path" "$name" DeleteFinger ss alice left-index-finger </dev/null 2>&1) &&
    { echo "deleted without an agent: $reply"; return 1; }
  echo "$reply" | grep -q "no authentication agent" || { echo "no agent: $reply"; return 1; }
  [ $((SECONDS - start)) -lt 30 ] || { echo "no agent: $((SECONDS - start)) s until the answer"; return 1; }
  [ ! -e "$store/alice/left-index-finger" ] || { echo "a template without a password"; return 1; }
  state_is 1 || { echo "State $(prop State) after the refusals"; return 1; }
  enroll_on_tty 6 wrong-password && { echo "enrolled with a wrong password"; return 1; }
  [ ! -e "$store/alice/left-index-finger" ] || { echo "a template after a wrong password"; return 1; }
  until_true 10 state_is 1 || { echo "State $(prop State) after the wrong password"; return 1; }
  enroll_on_tty 6 alice-password || return 1
  [ -e "$store/alice/left-index-finger" ] || { echo "no template after the enrollment"; return 1; }
}
# enroll_on_tty FINGER PASSWORD: zv4471ctl enroll alice left-index-finger on a terminal in
# her local session; PASSWORD typed when the agent asks, FINGER played for every sample.
enroll_on_tty() {
  local finger=$1 password=$2 tty_in=$out/tty.in tty_out=$out/tty.out w
  rm -f "$tty_in"; mkfifo "$tty_in"
  in_session_tty alice local zv4471ctl enroll alice left-index-finger <"$tty_in" >"$tty_out" 2>&1 &
  local ctl=$!
  exec {w}>"$tty_in"
  until_true 30 grep -q "Password:" "$tty_out" || { exec {w}>&-; kill "$ctl"; cat "$tty_out"; echo "no password prompt"; return 1; }
  printf '%s\n' "$password" >&$w
  play_while "$ctl" "$finger"
  exec {w}>&-
  wait "$ctl" || { cat "$tty_out"; return 1; }
  grep -q "enrolled left-index-finger for alice" "$tty_out" || { cat "$tty_out"; return 1; }
}

# Sessions that are not active and local: alice's inactive one (bob's newer session holds
# seat0) and a remote one cannot use the sensor, not even for her own finger.
session_refusals() {
  local reply
  reply=$(in_session alice remote zv4471ctl list alice </dev/null 2>&1) && { echo "remote: $reply"; return 1; }
  echo "$reply" | refused || { echo "remote: $reply"; return 1; }
  rm -f /run/zv-go
  in_session alice local sh -c 'until [ -e /run/zv-go ]; do sleep 0.1; done; exec zv4471ctl list alice' \
    </dev/null >"$out/inactive.out" 2>&1 &
  local pid=$! ls
  until_true 10 sh -c "loginctl list-sessions --no-legend | grep -q ' alice seat0'" || { kill "$pid"; echo "no session"; return 1; }
  ls=$(loginctl list-sessions --no-legend | awk '$3 == "alice" && $4 == "seat0" {print $1; exit}')
  session_hold zv-bob-local bob local
  until_true 10 session_is "$ls" Active no || { touch /run/zv-go; echo "alice's session stays active"; return 1; }
  touch /run/zv-go
  wait "$pid" && { session_end zv-bob-local; echo "inactive: $(cat "$out/inactive.out")"; return 1; }
  session_end zv-bob-local
  refused <"$out/inactive.out" || { echo "inactive: $(cat "$out/inactive.out")"; return 1; }
}

# mallory, in her own active local session, can neither use nor change alice's fingers,
# and her refusals do not tell whether a user has fingers: alice (who has), bob (who has
# none yet) and a user that does not exist get the same answer.
mallory_for_others() {
  local cmd reply first=""
  for cmd in "list alice" "verify alice" "enroll alice left-ring-finger" "delete alice right-index-finger" \
             "delete-all alice" "rename alice right-index-finger x"; do
    # shellcheck disable=SC2086
    reply=$(in_session mallory local zv4471ctl $cmd </dev/null 2>&1) && { echo "$cmd: $reply"; return 1; }
    echo "$reply" | refused || { echo "$cmd: $reply"; return 1; }
  done
  for user in alice bob nosuchuser; do
    reply=$(in_session mallory local busctl call "$name" "$path" "$name" ListFingers s "$user" 2>&1 | sed "s/$user/USER/g")
    [ -z "$first" ] && first=$reply
    [ "$reply" = "$first" ] || { echo "ListFingers $user: '$reply', alice: '$first'"; return 1; }
  done
  echo "$first" | refused || { echo "ListFingers: $first"; return 1; }
  [ -e "$store/alice/right-index-finger" ] || { echo "alice's finger is gone"; return 1; }
  state_is 1 || { echo "State $(prop State) afterwards"; return 1; }
}

# A screen locker: the PAM stack of a service of its own, with pam_zv4471.so, run as alice in
# her active session, unlocks with her finger and not with bob's (enrolled for bob here).
cat >/etc/pam.d/zv-locker <<'PAM'
# A screen locker's stack (the deployment checks): run as the user, finger only.
auth     required pam_zv4471.so timeout=20
account  required pam_permit.so
PAM
screen_locker() {
  enroll bob right-index-finger 5 || { echo "bob's finger not enrolled"; return 1; }
  with_finger 7 "" in_session alice local pamtester zv-locker alice authenticate ||
    { echo "alice's finger: status $?"; cat "$out/finger.out" "$out/finger.err"; return 1; }
  with_finger 5 "" in_session alice local pamtester zv-locker alice authenticate &&
    { echo "bob's finger unlocked alice's session"; cat "$out/finger.out" "$out/finger.err"; return 1; }
  until_true 10 state_is 1 || { echo "State $(prop State) afterwards"; return 1; }
}

# polkitd stopped and kept from starting (masked): root's logins by finger go on (root is
# never sent to polkit); a user is refused at once, saying that authorization through
# polkit is unavailable.
polkit_stopped() {
  systemctl mask --runtime polkit.service && systemctl stop polkit.service || return 1
  local bad=0 reply
  login 7 "" alice runuser -u tester -- su alice -c 'id -un' || { echo "su with polkitd stopped"; bad=1; }
  with_finger 7 "" pamtester login alice authenticate || { echo "pamtester with polkitd stopped"; bad=1; }
  with_finger 7 "" zv4471ctl verify alice && grep -q "match: alice" "$out/finger.out" ||
    { echo "zv4471ctl verify with polkitd stopped"; bad=1; }
  reply=$(in_session alice local zv4471ctl list alice </dev/null 2>&1) && { echo "alice: $reply"; bad=1; }
  echo "$reply" | grep -q "authorization unavailable: .*polkit" || { echo "alice: $reply"; bad=1; }
  systemctl unmask --runtime polkit.service
  return $bad
}
