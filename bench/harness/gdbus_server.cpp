/*
 * Puts one object on a bus with GDBus and serves it from the default main loop. The object is
 * registered before the name is requested, and readiness is reported only once the name is held,
 * so a client that calls by name finds the object in place. A step that fails ends the process
 * through fail().
 */
#include "harness/gdbus_server.h"

#include <cstdio>
#include <cstdlib>

#include "harness/server_process.h"

namespace bench {

namespace {

[[noreturn]] void fail(const char* what, const std::string& why) {
  std::fprintf(stderr, "GDBus server: %s: %s\n", what, why.c_str());
  std::exit(1);
}

}  // namespace

int serveGdbusObject(const std::string& address, const std::string& name, const char* xml,
                                  const char* path, const GDBusInterfaceVTable* vtable) {
  GError* err = nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &err);
  if (!c) fail("connect", err->message);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, &err);
  if (!info) fail("xml", err->message);
  if (!g_dbus_connection_register_object(c, path, info->interfaces[0], vtable, nullptr, nullptr, &err))
    fail("register_object", err->message);
  // Flag 4 is the bus's "do not queue": if the name is taken, the request is refused at once.
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "RequestName", g_variant_new("(su)", name.c_str(), 4u),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  if (!r) fail("RequestName", err->message);
  guint32 owner = 0;
  g_variant_get(r, "(u)", &owner);
  g_variant_unref(r);
  // A refusal is a normal reply and not a GError, so the code needs its own test; 1 means primary
  // owner.
  if (owner != 1) fail("RequestName", name + " is not ours");
  serverReady();
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}

}  // namespace bench
