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
