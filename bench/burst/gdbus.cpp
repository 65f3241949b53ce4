// GDBus: an object registered with g_dbus_connection_register_object whose Work handler
// hands the call to a GTask run in a thread (g_task_run_in_thread), which replies with
// g_dbus_method_invocation_return_value: the usual way a GDBus service keeps slow calls off
// its main loop.
#include <gio/gio.h>

#include "burst/common.h"
#include "harness/gdbus_server.h"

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
  static const GDBusInterfaceVTable vtable = {onCall, nullptr, nullptr, {}};
  return bench::serveGdbusObject(address, name, kXml, kPath, &vtable);
}

}  // namespace burst
