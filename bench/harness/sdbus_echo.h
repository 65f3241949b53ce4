// The sd-bus echo object of the round-trip benchmarks (through a bus daemon and between two
// peers): Echo(s) -> s, answered with its argument.
#pragma once

#include <systemd/sd-bus.h>

namespace bench {

inline int sdbusOnEcho(sd_bus_message* m, void*, sd_bus_error*) {
  const char* s = nullptr;
  int r = sd_bus_message_read(m, "s", &s);
  if (r < 0) return r;
  return sd_bus_reply_method_return(m, "s", s);
}

inline const sd_bus_vtable kSdbusEchoVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Echo", "s", "s", sdbusOnEcho, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace bench
