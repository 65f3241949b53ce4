// GDBus: an object registered with g_dbus_connection_register_object whose Work handler
// hands the call to a GTask run in a thread (g_task_run_in_thread), which replies with
// g_dbus_method_invocation_return_value: the usual way a GDBus service keeps slow calls off
// its main loop.
#include <gio/gio.h>

#include "burst/common.h"
#include "harness/server_process.h"

namespace burst {

namespace {

const char* kXml =
    "<node><interface name='com.zezovavaro.Burst'>"
    " <method name='Work'>"
    "  <arg type='t' direction='in'/><arg type='u' direction='in'/><arg type='t' direction='out'/>"
    " </method>"
    "</interface></node>";

struct Work {
  GDBusMethodInvocation* invocation;  // taken by the reply
  guint32 ms;
};

void runWork(GTask* task, gpointer, gpointer data, GCancellable*) {
  uint64_t started = nowNs();
  auto* w = static_cast<Work*>(data);
  sleepMs(w->ms);
  g_dbus_method_invocation_return_value(w->invocation, g_variant_new("(t)", static_cast<guint64>(started)));
  g_task_return_boolean(task, TRUE);
}

void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
            GDBusMethodInvocation* invocation, gpointer) {
  guint64 sent = 0;
  guint32 ms = 0;
  g_variant_get(params, "(tu)", &sent, &ms);
  Work* w = g_new(Work, 1);
  w->invocation = invocation;
  w->ms = ms;
  GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
  g_task_set_task_data(task, w, g_free);
  g_task_run_in_thread(task, runWork);
  g_object_unref(task);
}

}  // namespace

int serveGdbus(const std::string& address, const std::string& name) {
  GError* err = nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &err);
  if (!c) die(std::string("GDBus: connect: ") + err->message);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, &err);
  if (!info) die(std::string("GDBus: xml: ") + err->message);
  static const GDBusInterfaceVTable vtable = {onCall, nullptr, nullptr, {}};
  if (!g_dbus_connection_register_object(c, kPath, info->interfaces[0], &vtable, nullptr, nullptr, &err))
    die(std::string("GDBus: register_object: ") + err->message);
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName",
                                            g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  if (!r) die(std::string("GDBus: RequestName: ") + err->message);
  guint32 owner = 0;
  g_variant_get(r, "(u)", &owner);
  g_variant_unref(r);
  if (owner != 1) die("GDBus: RequestName " + name);
  bench::serverReady();
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}

}  // namespace burst
