// What the module decides before it asks the service anything: whether the login comes
// from another machine, whether the lid is closed, and which id the service knows the
// user by.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zvpam {

// Whether PAM_RHOST names a remote origin. Programs that take logins over the network
// (sshd, telnetd, login -h, cockpit, XDMCP display managers) set it to where the person
// comes from; local programs (login on a console, su, sudo, display managers, screen
// lockers) leave it unset or empty. Any value is remote, loopback ones included: "ssh
// localhost" from a session that is itself remote arrives as 127.0.0.1, ::1 or (with
// UseDNS) "localhost", and a touch at the machine must not let it in.
bool isRemoteHost(const char* rhost);

// Whether the login session of this process is remote by the login manager's account
// (sd_session_is_remote of its session, looked up by process, never by the environment);
// false where it cannot tell (no libsystemd at build time, no session).
bool sessionIsRemote();

// Whether the lid is closed (the sensor layer's reading: closed only when a lid file says
// so; unknown counts as open).
bool lidClosed();

// Why a user's id must not go to the service, or none when it may.
std::optional<std::string> refusedId(std::string_view id);

}  // namespace zvpam
