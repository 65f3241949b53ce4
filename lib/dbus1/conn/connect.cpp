/*
 * Turns an address or an already connected socket into a connection that is ready to use. The
 * client routes all end in finish, which runs Auth and then, if asked, Hello. AcceptPeer takes the
 * server's side of the authentication instead and starts the reader itself. Whichever step fails,
 * the caller gets a null pointer with that step's error.
 */
#include "dbus1/conn/connect.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "conn_impl.h"
#include "dbus1/transport/transport.h"

namespace dbus1 {

namespace {

// Authenticates (and greets) a new connection, or closes it and gives the step's error.
std::pair<ConnPtr, Err> finish(std::pair<ConnPtr, Err> made, Deadline deadline, const AuthList* methods, bool hello) {
  auto& [c, err] = made;
  if (err) return {nullptr, err};
  Err e = c->Auth(methods, deadline);
  if (!e && hello) e = c->Hello(deadline);
  if (e) {
    (void)c->CloseAndJoin();  // the failure to report is the step's
    return {nullptr, e};
  }
  return {c, {}};
}

std::pair<ConnPtr, Err> connect(std::string_view address, Deadline deadline, const AuthList* methods, bool hello,
                                std::vector<ConnOption> options) {
  return finish(DialUntil(address, deadline, std::move(options)), deadline, methods, hello);
}

std::string newGuid() {
  uint8_t bytes[16] = {};
  // getrandom may deliver fewer bytes than asked or be interrupted, so the loop resumes at `got`:
  // after 10 bytes it asks for the remaining 6.
  for (size_t got = 0; got < sizeof bytes;) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  return hexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace

std::pair<ConnPtr, Err> ConnectUntil(std::string_view address, Deadline deadline, const AuthList* methods,
                                     std::vector<ConnOption> options) {
  return connect(address, deadline, methods, true, std::move(options));
}

std::pair<ConnPtr, Err> At(std::string_view address, ConnectOptions o) {
  // The timeout becomes one fixed point in time shared by all steps: of 5 seconds, a dial that
  // takes 2 leaves 3 for Auth and Hello together. The pointer to `o.auth` stays good because `o`
  // lives until connect returns.
  return connect(address, DeadlineIn(o.timeout), o.auth.empty() ? nullptr : &o.auth, o.hello, std::move(o.options));
}

std::pair<ConnPtr, Err> OverSocket(UniqueFD socket, ConnectOptions o) {
  return finish(newConn(newUnixTransportFromFD(socket.release()), std::move(o.options)), DeadlineIn(o.timeout),
                o.auth.empty() ? nullptr : &o.auth, o.hello);
}

std::pair<ConnPtr, Err> AcceptPeer(UniqueFD socket, ConnectOptions o) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // Has to come before release(), after which `socket` no longer holds the descriptor.
  if (getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return {nullptr, Err::plain(std::string("dbus: the peer's credentials: ") + std::strerror(errno))};
  auto [c, err] = newConn(newUnixTransportFromFD(socket.release()), std::move(o.options));
  if (err) return {nullptr, err};
  connImpl& ci = implOf(*c);
  ci.authBegun = true;  // a later Auth is refused
  authResult r;
  // The kernel's uid for the peer, not one the peer states, goes into the exchange. `o.auth` and
  // `o.hello` play no part here.
  Err e = authenticateServer(*ci.transport, cred.uid, geteuid(), newGuid(), r, DeadlineIn(o.timeout));
  // Reading starts only after success, since it needs the result in `r`.
  if (!e) e = ci.startReading(r);
  if (e) {
    (void)c->CloseAndJoin();  // the failure to report is the authentication's
    return {nullptr, e};
  }
  return {c, {}};
}

std::pair<ConnPtr, Err> System(ConnectOptions options) {
  return At(getSystemBusPlatformAddress(), std::move(options));
}

std::pair<ConnPtr, Err> Session(ConnectOptions options) {
  auto [address, err] = getSessionBusAddress();
  if (err) return {nullptr, err};
  return At(address, std::move(options));
}

}  // namespace dbus1
