// A small program over the system bus (DBUS_SYSTEM_BUS_ADDRESS) that waits with an automatic
// quit: canQuit agrees at its third tick. The debug test reads its standard error.
#include <cstdio>

#include "dbusutil/service.h"

int main() {
  auto [srv, err] = dbusutil::NewSystemService();
  if (err) {
    std::printf("Failed to connect dbus: %s\n", err.message().c_str());
    return 1;
  }
  int ticks = 0;
  srv->SetAutoQuitHandler(std::chrono::milliseconds(30), [&] { return ++ticks == 3; });
  (void)srv->Wait();  // the ticks counted show how it ended
  std::printf("quit after %d\n", ticks);
  return 0;
}
