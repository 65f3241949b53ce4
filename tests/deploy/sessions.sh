# Logind sessions for the deployment checks (sourced by check.sh), so that polkit's
# "active", "inactive" and "any" mean what they mean on a desktop.
#
# A session is a transient service run as the user through the PAM service zv-session,
# whose pam_systemd asks logind for the session. polkit counts a session as local when it
# has a seat: XDG_SEAT=seat0 puts it on seat0 (the container's seat has no VTs, so logind
# makes the newest session on it the active one and the others inactive); without a seat
# it is a remote one ("allow_any").

cat >/etc/pam.d/zv-session <<'EOF'
# The deployment checks' sessions (tests/deploy/sessions.sh): no password, a logind session.
auth     required pam_permit.so
account  required pam_unix.so
session  required pam_unix.so
session  required pam_systemd.so
EOF

# session_args USER WHERE: systemd-run's options for a session of USER; WHERE is "local"
# (on seat0) or "remote" (no seat).
session_args() {
  local user=$1 where=$2
  printf '%s\n' -p PAMName=zv-session -p User="$user" -E XDG_SESSION_TYPE=tty -E XDG_SESSION_CLASS=user
  [ "$where" = local ] && printf '%s\n' -E XDG_SEAT=seat0
  return 0
}

# in_session USER WHERE CMD...: runs CMD as USER in a new session of its own and waits for
# it; its standard input, output and error are the caller's (not a terminal), its status
# the caller's. A new local session is the seat's active one.
in_session() {
  local user=$1 where=$2; shift 2
  local args
  mapfile -t args < <(session_args "$user" "$where")
  timeout 180 systemd-run --quiet --wait --pipe --collect "${args[@]}" -- "$@"
}

# in_session_tty USER WHERE CMD...: the same on a terminal of its own (systemd-run --pty),
# which it reads from the caller's standard input.
in_session_tty() {
  local user=$1 where=$2; shift 2
  local args
  mapfile -t args < <(session_args "$user" "$where")
  timeout 180 systemd-run --quiet --wait --pty --collect "${args[@]}" -- "$@"
}

# session_hold UNIT USER WHERE: a session that stays until session_end UNIT, its process a
# sleep; prints nothing. session_pid UNIT: that process. session_of PID: its logind session.
session_hold() {
  local unit=$1 user=$2 where=$3
  local args
  mapfile -t args < <(session_args "$user" "$where")
  systemd-run --quiet --collect --unit="$unit" "${args[@]}" -- sleep 600
  until_true 10 session_pid "$unit" >/dev/null
}
session_pid() {
  local pid
  pid=$(systemctl show -P MainPID "$1")
  [ -n "$pid" ] && [ "$pid" != 0 ] && session_of "$pid" >/dev/null && echo "$pid"
}
session_of() { sed -n 's|^0::.*/session-\([^/]*\)\.scope$|\1|p' "/proc/$1/cgroup" | grep .; }
session_end() { systemctl stop "$1" 2>/dev/null || true; }
# session_is ID PROPERTY VALUE: logind's view of the session (Active, Remote, Seat...).
session_is() { [ "$(loginctl show-session -P "$2" "$1")" = "$3" ]; }
