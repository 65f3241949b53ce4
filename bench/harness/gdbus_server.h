// The GDBus side of a benchmark server: one object on a bus, under a name of its own.
#pragma once

#include <gio/gio.h>

#include <string>

namespace bench {

// Connects to the bus at `address`, registers the object at `path` with the first
// interface of `xml` and `vtable`, and takes `name` (as its primary owner). A failure ends
// the program with a message naming what failed. The connection lives as long as the
// process.
GDBusConnection* serveGdbusObject(const std::string& address, const std::string& name, const char* xml,
                                  const char* path, const GDBusInterfaceVTable* vtable);

}  // namespace bench
