#include "dbus1/conn/connect.h"

#include "dbus1/transport/transport.h"

namespace dbus1 {

namespace {

std::pair<ConnPtr, Err> connect(std::string_view address, Deadline deadline, const AuthList* methods, bool hello,
                                std::vector<ConnOption> options) {
  auto [c, err] = DialUntil(address, deadline, std::move(options));
  if (err) return {nullptr, err};
  Err e = c->Auth(methods, deadline);
  if (!e && hello) e = c->Hello(deadline);
  if (e) {
    (void)c->CloseAndJoin();  // the failure to report is the step's
    return {nullptr, e};
  }
  return {c, {}};
}

}  // namespace

std::pair<ConnPtr, Err> ConnectUntil(std::string_view address, Deadline deadline, const AuthList* methods,
                                     std::vector<ConnOption> options) {
  return connect(address, deadline, methods, true, std::move(options));
}

std::pair<ConnPtr, Err> At(std::string_view address, ConnectOptions o) {
  return connect(address, DeadlineIn(o.timeout), o.auth.empty() ? nullptr : &o.auth, o.hello, std::move(o.options));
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
