// The GDBus side of a benchmark server: one object on a bus, under a name of its own.
#pragma once

#include <gio/gio.h>

#include <string>

namespace bench {

// Connects to the bus at `address`, registers the object at `path` with the first
// interface of `xml` and `vtable`, takes `name` (as its primary owner), tells the
// benchmark it is ready (serverReady) and serves in a main loop until the process is
// ended. A failure ends the program with a message naming what failed.
int serveGdbusObject(const std::string& address, const std::string& name, const char* xml,
                                  const char* path, const GDBusInterfaceVTable* vtable);

}  // namespace bench
