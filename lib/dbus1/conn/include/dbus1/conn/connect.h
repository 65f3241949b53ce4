// A connection ready in one step: connected, authenticated and (on a bus) greeted, or an
// error, within a time bound.
//
//   auto [conn, err] = dbus1::Session();                 // the session bus
//   auto [conn, err] = dbus1::System({.timeout = 5s});   // the system bus, 5 s at most
//   auto [conn, err] = dbus1::At("unix:path=/run/x");    // any bus, or a peer (hello = false)
//
// The waits are polls and queue waits, never the timer thread. On failure nothing is left
// behind: the connection is closed and its threads joined (Conn::CloseAndJoin), and the
// error is the failed step's (a TimeoutError once the time is up).
#pragma once

#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "dbus1/base/err.h"
#include "dbus1/conn/conn.h"
#include "dbus1/transport/auth.h"
#include "dbus1/wire/fd.h"

namespace dbus1 {

struct ConnectOptions {
  // The bound of connecting, authenticating and Hello together. 25 s is the reply timeout
  // that libdbus and sd-bus apply to a call by default: a bus that does not greet us
  // within it is not going to.
  std::chrono::milliseconds timeout{25000};
  // The mechanisms to try, in order; empty: DefaultAuthList (auth.h).
  AuthList auth{};
  // Say Hello (a bus). false: a peer-to-peer connection, with no bus and no unique name.
  bool hello = true;
  // Handlers and serials for the new connection (WithHandler, WithSignalHandler, ...).
  std::vector<ConnOption> options{};
};

// The system bus: DBUS_SYSTEM_BUS_ADDRESS, else the standard socket; a privileged process
// (privilege.h) always gets the standard socket. A new connection of the caller's own.
[[nodiscard]] std::pair<ConnPtr, Err> System(ConnectOptions options = {});
// The session bus: DBUS_SESSION_BUS_ADDRESS; an error when it is not set, and always in a
// privileged process, which has no session bus it could trust.
[[nodiscard]] std::pair<ConnPtr, Err> Session(ConnectOptions options = {});
// The bus (or, without hello, the peer) at `address`.
[[nodiscard]] std::pair<ConnPtr, Err> At(std::string_view address, ConnectOptions options = {});
// The same over a connected Unix socket (taken over): one end of a socketpair, say, with
// `.hello = false` for a peer.
[[nodiscard]] std::pair<ConnPtr, Err> OverSocket(UniqueFD socket, ConnectOptions options = {});

// A connection between two peers, as the server, over a connected Unix socket (taken over:
// one end of a socketpair, or one accepted from a listening socket): answers the peer's
// authentication, EXTERNAL by a peer of this process's effective user only (its socket
// credentials), agrees to descriptor passing, and starts reading. No bus, no Hello;
// `options.auth` and `options.hello` do not apply. A peer of another user is rejected.
[[nodiscard]] std::pair<ConnPtr, Err> AcceptPeer(UniqueFD socket, ConnectOptions options = {});

}  // namespace dbus1
