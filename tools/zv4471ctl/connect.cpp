/*
 * Opens the bus connection an invocation names and wraps it in a device; on failure the pointer is
 * null and the error is set.
 */
#include "connect.h"

#include "bus_connect.h"

namespace zvctl {

std::pair<std::unique_ptr<Device>, dbus1::Err> connectDevice(const Invocation& inv) {
  auto [conn, err] = zvtool::connectBus(inv.address);
  if (err) return {nullptr, err};
  return {std::make_unique<Device>(conn, inv.interactive), dbus1::Err()};
}

}  // namespace zvctl
