/*
 * Wraps one GDBus connection so that a test can call methods, watch signals and make proxies.
 * Calls block and give back either a reply body or an error name and text. Signal callbacks are
 * tied to the private context ctx_, so they run on the thread that iterates it, in waitSignals,
 * pump or the destructor, and signals grows there without a lock. A test has to subscribe before
 * the emission it waits for.
 */
#include "gdbus_client.h"

namespace testbus {

std::string GVar::text() const {
  if (!v_) return "(null)";
  gchar* s = g_variant_print(v_, TRUE);
  std::string out = s;
  g_free(s);
  return out;
}

GdbusClient::GdbusClient(const std::string& address) {
  ctx_ = g_main_context_new();
  GError* err = nullptr;
  conn_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  // The error is dropped: conn_ stays null and ok() reports it.
  if (err) g_error_free(err);
}

GdbusClient::~GdbusClient() {
  for (guint id : subs_) g_dbus_connection_signal_unsubscribe(conn_, id);
  if (conn_) {
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
  while (g_main_context_iteration(ctx_, FALSE)) {
  }
  g_main_context_unref(ctx_);
}

std::string GdbusClient::uniqueName() const { return g_dbus_connection_get_unique_name(conn_); }

CallResult GdbusClient::call(const std::string& dest, const std::string& path, const std::string& iface,
                             const std::string& method, GVariant* args) {
  CallResult r;
  GError* err = nullptr;
  GVariant* v = g_dbus_connection_call_sync(conn_, dest.c_str(), path.c_str(), iface.empty() ? nullptr : iface.c_str(),
                                            method.c_str(), args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (v) {
    r.value = GVar(v);
  } else {
    // Null for an error raised on this side, such as a timeout, so errorName is then empty. It
    // must be read before the strip below, which removes the remote name from the message.
    gchar* name = g_dbus_error_get_remote_error(err);
    r.errorName = name ? name : "";
    g_free(name);
    g_dbus_error_strip_remote_error(err);
    r.errorText = err->message;
    g_error_free(err);
  }
  return r;
}

namespace {

void onSignal(GDBusConnection*, const gchar*, const gchar* path, const gchar* iface, const gchar* member,
              GVariant* body, gpointer self) {
  // GDBus only lends the body for the call, so a further reference is taken for the record to
  // release.
  static_cast<GdbusClient*>(self)->signals.push_back({path, iface, member, GVar(g_variant_ref(body))});
}

}  // namespace

void GdbusClient::subscribe(const std::string& sender) {
  // GDBus delivers a subscription on the context that is the thread's default when it is made, so
  // ctx_ is pushed just for this call.
  g_main_context_push_thread_default(ctx_);
  subs_.push_back(g_dbus_connection_signal_subscribe(conn_, sender.c_str(), nullptr, nullptr, nullptr, nullptr,
                                                     G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr));
  g_main_context_pop_thread_default(ctx_);
  // The match rule goes out without a reply; one round trip to the bus daemon after it
  // makes sure the daemon has it before anyone emits.
  call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId");
}

bool GdbusClient::waitSignals(size_t n, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (signals.size() < n && std::chrono::steady_clock::now() < end) {
    // Sleeps only when nothing was pending, so a queue of signals is worked off without delay.
    if (!g_main_context_iteration(ctx_, FALSE)) g_usleep(2000);
  }
  return signals.size() >= n;
}

void GdbusClient::pump(std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(ctx_, FALSE)) g_usleep(2000);
  }
}

GDBusProxy* GdbusClient::proxy(const std::string& dest, const std::string& path, const std::string& iface) {
  g_main_context_push_thread_default(ctx_);
  GError* err = nullptr;
  GDBusProxy* p = g_dbus_proxy_new_sync(conn_, G_DBUS_PROXY_FLAGS_NONE, nullptr, dest.c_str(), path.c_str(),
                                        iface.c_str(), nullptr, &err);
  g_main_context_pop_thread_default(ctx_);
  if (err) g_error_free(err);
  return p;
}

uint32_t GdbusClient::requestName(const std::string& name) {
  CallResult r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                      g_variant_new("(su)", name.c_str(), 4u));
  // The bus's own reply codes start at 1, so 0 stands apart as a failed call.
  if (!r.ok()) return 0;
  guint32 code = 0;
  g_variant_get(r.value.get(), "(u)", &code);
  return code;
}

}  // namespace testbus
