#include "bus_connect.h"

namespace zvtool {

std::pair<dbus1::ConnPtr, dbus1::Err> connectBus(const std::optional<std::string>& address) {
  if (!address) return dbus1::SystemBus();
  auto [c, err] = dbus1::Dial(*address);
  if (err) return {nullptr, err};
  if (dbus1::Err e = c->Auth()) {
    (void)c->Close();  // the failure to report is Auth's
    return {nullptr, e};
  }
  if (dbus1::Err e = c->Hello()) {
    (void)c->Close();  // the failure to report is Hello's
    return {nullptr, e};
  }
  return {c, {}};
}

}  // namespace zvtool
