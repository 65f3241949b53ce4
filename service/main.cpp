// zv4471d: the fingerprint device service. Connects to the system bus, exports the device
// object, takes the service's bus name, checks that the sensor is on USB and serves until
// the bus framework's wait returns. A start-up failure ends with status 0; losing the bus
// connection ends with status 1 and an error line, so that the service manager starts a
// new copy (a service left running without its bus would be lost to its users).
#include <fmt/format.h>

#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include "access.h"
#include "bus_callers.h"
#include "bus_owner_watch.h"
#include "bus_signals.h"
#include "dbusutil/service.h"
#include "demo.h"
#include "func_name.h"
#include "logger.h"
#include "polkit_authority.h"
#include "settings.h"
#include "zv4471/device_bus.h"

namespace zv {
namespace {

// A start-up failure: one line on standard output, then the end.
int startFailed(const char* what, const dbus1::Err& err) {
  fmt::print("{} {}\n", what, err.message());
  std::fflush(stdout);
  return 0;
}

}  // namespace

// The start-up, in order; returns the exit status.
int start() {
  // Bus calls run on several threads at once; with glibc's default of up to eight malloc
  // arenas per core, a burst of concurrent calls would leave arenas holding memory the
  // service never gives back. Two keep the resident size at its idle level
  // (docs/performance.md).
  mallopt(M_ARENA_MAX, 2);
  // A reader of standard output or error that goes away (a closed log pipe) must not end
  // the service: its writes fail instead. (Bus sockets send without the signal anyway.)
  std::signal(SIGPIPE, SIG_IGN);
  ostype();  // GOOS is read once, before anything runs
  setupLogging();
  log.Debugf("'%s' enter.", runFuncName());

  auto [srv, err] = dbusutil::NewSystemService();
  if (err) return startFailed("Failed to connect dbus:", err);

  // The device object and its signal route live as long as the process and are never
  // released, also not on the ways out below: held from static storage, they stay
  // reachable to the end (a leak checker sees them so).
  static BusSignals* const signals = new BusSignals(srv.get());
  // Callers act for themselves, with polkit's consent; root for anyone (access.h). A claim
  // ends when the connection that made it leaves the bus (bus_owner_watch.h).
  auto callers = std::make_shared<BusCallers>(srv->Conn());
  if (dbus1::Err e = callers->Start()) log.Warningf("callers are asked about at every call: %s", e.message());
  auto access = std::make_shared<PolkitAccess>(callers, std::make_shared<PolkitAuthority>(srv->Conn(), callers));
  static Demo* const demo = new Demo(signals, {}, std::make_unique<BusOwnerWatch>(srv->Conn()), std::move(access));
  signals->attach(demo);

  if (dbus1::Err e = srv->Export(dbus1::ObjectPath(zv4471::kObjectPath), {demo})) return startFailed("Failed to export object:", e);
  if (dbus1::Err e = srv->RequestName(zv4471::kBusName)) {
    (void)srv->StopExport(demo);  // the failure to report is the name's
    return startFailed("Failed to request name:", e);
  }
  // The probe of the export (for the interface name) has just run: its result stands.
  if (!demo->sensorPresent()) {
    log.Debugf("Failed to detech Zantrovia device.");
    log.Errorf("System service stop export.");
    (void)srv->StopExport(demo);  // exported just above: it stops
    return 0;
  }
  if (dbus1::Err lost = srv->Wait()) {
    log.Errorf("%s", lost.message());
    return 1;
  }
  return 0;
}

}  // namespace zv

int main() { return zv::start(); }
