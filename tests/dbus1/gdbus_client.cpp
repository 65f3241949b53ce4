/*
 * Puts one GDBus connection behind two ways of watching traffic. The filter runs on GDBus's worker
 * thread, turns incoming replies and signals into Seen records and stores them under mu_, where
 * reply and signal wait on cv_. Subscription callbacks instead go to ctx_ and run while the test's
 * thread iterates it, as waitSignals and pump do, so the public signals vector needs no lock. The
 * destructor undoes the registrations before it lets the connection and then the context go.
 */
#include "gdbus_client.h"

namespace testbus {

namespace {

// Copies the strings, which belong to the message; a getter's null means the field is absent.
Seen describe(GDBusMessage* msg) {
  Seen s;
  s.type = g_dbus_message_get_message_type(msg);
  if (const gchar* e = g_dbus_message_get_error_name(msg)) s.errorName = e;
  if (const gchar* p = g_dbus_message_get_path(msg)) s.path = p;
  if (const gchar* i = g_dbus_message_get_interface(msg)) s.iface = i;
  if (const gchar* m = g_dbus_message_get_member(msg)) s.member = m;
  if (const gchar* x = g_dbus_message_get_sender(msg)) s.sender = x;
  GVariant* body = g_dbus_message_get_body(msg);
  if (body) {
    gchar* text = g_variant_print(body, FALSE);
    s.body = text;
    g_free(text);
    if (g_variant_n_children(body) > 0) {
      GVariant* first = g_variant_get_child_value(body, 0);
      if (g_variant_is_of_type(first, G_VARIANT_TYPE_STRING)) s.text = g_variant_get_string(first, nullptr);
      g_variant_unref(first);
    }
  } else {
    s.body = "()";
  }
  // The flag tells a message with no signature field from one whose signature is present but
  // empty.
  if (GVariant* sig = g_dbus_message_get_header(msg, G_DBUS_MESSAGE_HEADER_FIELD_SIGNATURE)) {
    s.hasSignature = true;
    s.signature = g_variant_get_string(sig, nullptr);
  }
  return s;
}

// The body is only lent for the callback; the extra reference becomes the GVar's own, so the
// record outlives the signal.
void onSignal(GDBusConnection*, const gchar*, const gchar* path, const gchar* iface, const gchar* member,
              GVariant* body, gpointer self) {
  static_cast<GdbusClient*>(self)->signals.push_back({path, iface, member, GVar(g_variant_ref(body))});
}

}  // namespace

std::string GVar::text() const {
  if (!v_) return "(null)";
  gchar* s = g_variant_print(v_, TRUE);
  std::string out = s;
  g_free(s);
  return out;
}

// MESSAGE_BUS_CONNECTION makes GDBus send Hello itself, so a successful client already has its
// unique name. On failure conn_ stays null, which ok() reports.
GdbusClient::GdbusClient(const std::string& address) {
  ctx_ = g_main_context_new();
  GError* err = nullptr;
  conn_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!conn_) {
    g_error_free(err);
    return;
  }
  // Otherwise losing the bus would raise SIGTERM in the test process.
  g_dbus_connection_set_exit_on_close(conn_, FALSE);
  filterId_ = g_dbus_connection_add_filter(conn_, &GdbusClient::filter, this, nullptr);
}

GdbusClient::~GdbusClient() {
  if (conn_) {
    for (guint id : subs_) g_dbus_connection_signal_unsubscribe(conn_, id);
    g_dbus_connection_remove_filter(conn_, filterId_);
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
  while (g_main_context_iteration(ctx_, FALSE)) {
  }
  g_main_context_unref(ctx_);
}

std::string GdbusClient::uniqueName() const { return g_dbus_connection_get_unique_name(conn_); }

// Sees both directions before GDBus does its own handling. Returning msg passes it on unchanged;
// returning null would drop it, and callSync would then miss its reply.
GDBusMessage* GdbusClient::filter(GDBusConnection*, GDBusMessage* msg, gboolean incoming, gpointer self) {
  if (!incoming) return msg;
  auto* c = static_cast<GdbusClient*>(self);
  GDBusMessageType t = g_dbus_message_get_message_type(msg);
  if (t == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || t == G_DBUS_MESSAGE_TYPE_ERROR) {
    std::lock_guard<std::mutex> lk(c->mu_);
    // Replies to callSync land here too and stay, since nothing asks for their serials.
    c->replies_[g_dbus_message_get_reply_serial(msg)] = describe(msg);
    c->cv_.notify_all();
  } else if (t == G_DBUS_MESSAGE_TYPE_SIGNAL && g_strcmp0(g_dbus_message_get_sender(msg), "org.freedesktop.DBus") != 0) {
    std::lock_guard<std::mutex> lk(c->mu_);
    c->signals_.push_back(describe(msg));
    c->cv_.notify_all();
  }
  return msg;
}

uint32_t GdbusClient::send(const std::string& dest, const char* path, const char* iface, const char* member,
                           const char* args, GDBusMessageFlags flags) {
  GDBusMessage* msg = g_dbus_message_new_method_call(dest.c_str(), path, iface, member);
  if (args) {
    GError* err = nullptr;
    // With no type given, the parser infers it from the text: ('a', uint32 5) becomes (su).
    GVariant* body = g_variant_parse(nullptr, args, nullptr, nullptr, &err);
    if (!body) {
      g_error("bad test arguments %s: %s", args, err->message);
    }
    g_dbus_message_set_body(msg, body);
  }
  g_dbus_message_set_flags(msg, flags);
  guint32 serial = 0;
  // A reply may reach the filter before this returns; it is kept in replies_ under its serial, so
  // a later reply() still finds it.
  g_dbus_connection_send_message(conn_, msg, G_DBUS_SEND_MESSAGE_FLAGS_NONE, &serial, nullptr);
  g_object_unref(msg);
  return serial;
}

std::optional<Seen> GdbusClient::reply(uint32_t serial, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!cv_.wait_for(lk, timeout, [&] { return replies_.count(serial) > 0; })) return std::nullopt;
  Seen s = replies_[serial];
  replies_.erase(serial);
  return s;
}

Seen GdbusClient::call(const std::string& dest, const char* path, const char* iface, const char* member,
                       const char* args) {
  auto r = reply(send(dest, path, iface, member, args));
  if (!r) {
    Seen none;
    none.errorName = "(no reply)";
    return none;
  }
  return *r;
}

std::optional<Seen> GdbusClient::signal(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!cv_.wait_for(lk, timeout, [&] { return !signals_.empty(); })) return std::nullopt;
  Seen s = signals_.front();
  signals_.erase(signals_.begin());
  return s;
}

// The worker thread delivers the reply, so this blocks for up to 5 seconds without running ctx_. A
// method with no results still yields a non-null empty tuple, so ok() holds for it.
CallResult GdbusClient::callSync(const std::string& dest, const std::string& path, const std::string& iface,
                                 const std::string& method, GVariant* args) {
  CallResult r;
  GError* err = nullptr;
  GVariant* v = g_dbus_connection_call_sync(conn_, dest.c_str(), path.c_str(), iface.empty() ? nullptr : iface.c_str(),
                                            method.c_str(), args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (v) {
    r.value = GVar(v);
  } else {
    // Null for local failures such as a timeout; errorName is then empty and only errorText tells
    // what happened.
    gchar* name = g_dbus_error_get_remote_error(err);
    r.errorName = name ? name : "";
    g_free(name);
    g_dbus_error_strip_remote_error(err);
    r.errorText = err->message;
    g_error_free(err);
  }
  return r;
}

void GdbusClient::subscribe(const std::string& sender) {
  // GDBus delivers callbacks to the context that is the thread's default at subscription time;
  // without the push they would go to one that waitSignals and pump do not run.
  g_main_context_push_thread_default(ctx_);
  subs_.push_back(g_dbus_connection_signal_subscribe(conn_, sender.c_str(), nullptr, nullptr, nullptr, nullptr,
                                                     G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr));
  g_main_context_pop_thread_default(ctx_);
  // The match rule goes out without a reply; one round trip to the bus daemon after it
  // makes sure the daemon has it before anyone emits.
  callSync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId");
}

bool GdbusClient::waitSignals(size_t n, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (signals.size() < n && std::chrono::steady_clock::now() < end) {
    // Polling instead of a blocking iteration keeps the deadline checked even when nothing
    // arrives.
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
  // The proxy also remembers the current default context, hence the push. The caller owns the
  // result, or gets null on failure.
  g_main_context_push_thread_default(ctx_);
  GError* err = nullptr;
  GDBusProxy* p = g_dbus_proxy_new_sync(conn_, G_DBUS_PROXY_FLAGS_NONE, nullptr, dest.c_str(), path.c_str(),
                                        iface.c_str(), nullptr, &err);
  g_main_context_pop_thread_default(ctx_);
  if (err) g_error_free(err);
  return p;
}

uint32_t GdbusClient::requestName(const std::string& name) {
  CallResult r = callSync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                          g_variant_new("(su)", name.c_str(), 4u));
  // 0 means the call itself failed; the bus's own codes start at 1.
  if (!r.ok()) return 0;
  guint32 code = 0;
  g_variant_get(r.value.get(), "(u)", &code);
  return code;
}

}  // namespace testbus
