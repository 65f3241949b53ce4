#include "bus_connect.h"

namespace zvtool {

std::pair<dbus1::ConnPtr, dbus1::Err> connectBus(const std::optional<std::string>& address) {
  if (!address) return dbus1::SystemBus();
  auto [c, err] = dbus1::Dial(*address);
  if (err) return {nullptr, err};
  if (dbus1::Err e = c->Auth()) {
    c->Close();
    return {nullptr, e};
  }
  if (dbus1::Err e = c->Hello()) {
    c->Close();
    return {nullptr, e};
  }
  return {c, {}};
}

}  // namespace zvtool
