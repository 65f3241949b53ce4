// GDBus (GLib's Gio): g_dbus_connection_call_sync and g_dbus_connection_call against an
// object registered with g_dbus_connection_register_object; g_dbus_connection_emit_signal
// to a g_dbus_connection_signal_subscribe callback run by a thread's main loop.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "harness/gdbus_server.h"
#include "roundtrip/common.h"

namespace roundtrip {

namespace {

// Runs the echo and signal workloads through GDBus. A State made on first use holds two
// connections: one calls and emits, the other receives signals on a drain thread, which counts
// them while emit() waits for the total. Pipelined replies are instead dispatched on the calling
// thread, through a context of their own. The server side registers this XML, whose interface and
// method names must match kIface and kEcho.
const char* kXml =
    "<node><interface name='com.zezovavaro.Bench'>"
    " <method name='Echo'><arg type='s' direction='in'/><arg type='s' direction='out'/></method>"
    "</interface></node>";

GDBusConnection* connect(const std::string& address) {
  GError* err = nullptr;
  // The message bus flag makes GDBus send Hello during connection. Opening by address gives a
  // private connection each time, so client and subscriber do not share one.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &err);
  if (!c) die(std::string("GDBus: connect: ") + err->message);
  return c;
}

// A call to the bus itself, waited for: everything sent before it has been handled.
void syncWithBus(GDBusConnection* c) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  if (!r) die(std::string("GDBus: GetId: ") + err->message);
  g_variant_unref(r);
}

bool readEcho(GVariant* r, const char** out) {
  // The & borrows the string from r, so *out is valid only while r is held. Just the length is
  // compared here; the sequential case's check compares the text.
  g_variant_get(r, "(&s)", out);
  return std::strlen(*out) == echoPayload().size();
}

struct State {
  GDBusConnection* client = connect(busAddress());      // calls and emits
  GDBusConnection* subscriber = connect(busAddress());  // its callbacks run in the drain thread
  std::string name = serverName("GDBus");
  std::string path = signalPath("GDBus");
  GMainContext* callCtx = g_main_context_new();  // the pipelined calls' callbacks
  GMainContext* drainCtx = g_main_context_new();
  GMainLoop* drainLoop = g_main_loop_new(drainCtx, FALSE);
  guint subscription = 0;
  Counter got;
  std::thread drain;

  // Touched only by the thread inside pipelined(), because onReply runs from its context
  // iterations, so no lock is needed.
  size_t sent = 0, answered = 0, total = 0;

  State() {
    // GDBus delivers a subscription's callbacks to the context that was thread-default at
    // subscribe time. Pushing drainCtx here sends them to the drain thread, although this thread
    // subscribes.
    g_main_context_push_thread_default(drainCtx);
    subscription = g_dbus_connection_signal_subscribe(subscriber, nullptr, kIface, kSignal, path.c_str(), nullptr,
                                                      G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr);
    g_main_context_pop_thread_default(drainCtx);
    // Subscribing does not wait for the bus to answer. The round trip must use this same
    // connection, since the order of messages holds per connection; otherwise early signals from
    // the client could be missed.
    syncWithBus(subscriber);  // the match rule is in place
    drain = std::thread([this] {
      g_main_context_push_thread_default(drainCtx);
      g_main_loop_run(drainLoop);
      g_main_context_pop_thread_default(drainCtx);
    });
  }
  ~State() {
    g_main_loop_quit(drainLoop);
    // After the join nothing dispatches drainCtx, so onSignal cannot run while the members it uses
    // are torn down.
    drain.join();
    g_dbus_connection_signal_unsubscribe(subscriber, subscription);
    g_dbus_connection_close_sync(subscriber, nullptr, nullptr);
    g_dbus_connection_close_sync(client, nullptr, nullptr);
    g_object_unref(subscriber);
    g_object_unref(client);
    g_main_loop_unref(drainLoop);
    g_main_context_unref(drainCtx);
    g_main_context_unref(callCtx);
  }

  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                       gpointer data) {
    auto* st = static_cast<State*>(data);
    const char* s = nullptr;
    // The type is tested first because g_variant_get needs a matching format. A wrong signal is
    // still counted, so the batch completes and the mismatch shows up in bad().
    bool good = g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"));
    if (good) {
      g_variant_get(params, "(&s)", &s);
      good = s == signalPayload();
    }
    st->got.add(good);
  }

  std::string echo() {
    GError* err = nullptr;
    // Requiring a "(s)" reply turns any other type into an error, so readEcho can unpack without
    // checking. The call consumes the floating argument variant, which therefore needs no unref.
    GVariant* r = g_dbus_connection_call_sync(client, name.c_str(), kPath, kIface, kEcho,
                                              g_variant_new("(s)", echoPayload().c_str()), G_VARIANT_TYPE("(s)"),
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    if (!r) die(std::string("GDBus: Echo: ") + err->message);
    const char* s = nullptr;
    if (!readEcho(r, &s)) die("GDBus: Echo: wrong reply");
    std::string out = s;
    g_variant_unref(r);
    return out;
  }

  static void onReply(GObject* src, GAsyncResult* res, gpointer data) {
    auto* st = static_cast<State*>(data);
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
    if (!r) die(std::string("GDBus: Echo: ") + err->message);
    const char* s = nullptr;
    if (!readEcho(r, &s)) die("GDBus: Echo: wrong reply");
    g_variant_unref(r);
    ++st->answered;
    // Each reply releases one further call, keeping at most 64 outstanding. For n = 129, the
    // opening loop sends 64, the first 65 replies send the rest, and the last 64 send none.
    if (st->sent < st->total) st->send();
  }

  void send() {
    g_dbus_connection_call(client, name.c_str(), kPath, kIface, kEcho, g_variant_new("(s)", echoPayload().c_str()),
                           G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, onReply, this);
    ++sent;
  }

  void pipelined(size_t n) {
    // Replies go to the context that is thread-default when the call is made. It stays pushed
    // throughout, so calls sent from onReply also report to callCtx.
    g_main_context_push_thread_default(callCtx);
    sent = answered = 0;
    total = n;
    while (sent < n && sent < kInFlight) send();
    while (answered < total) g_main_context_iteration(callCtx, TRUE);
    g_main_context_pop_thread_default(callCtx);
  }

  void emit(size_t n) {
    // Taken before the first emit, so that fast arrivals are not included in the starting count.
    // With 3 signals already counted, a batch of 40000 waits for 40003.
    uint64_t target = got.expect(n);
    for (size_t i = 0; i < n; ++i) {
      GError* err = nullptr;
      if (!g_dbus_connection_emit_signal(client, nullptr, path.c_str(), kIface, kSignal,
                                         g_variant_new("(s)", signalPayload().c_str()), &err))
        die(std::string("GDBus: emit_signal: ") + err->message);
    }
    // Emitting only queues a message; the flush waits until the queue has been written out.
    if (!g_dbus_connection_flush_sync(client, nullptr, nullptr)) die("GDBus: flush");
    if (!got.waitFor(target)) die("GDBus: signals lost");
  }
};

std::unique_ptr<State> theState;

State& state() {
  if (!theState) theState = std::make_unique<State>();
  return *theState;
}

void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
            GDBusMethodInvocation* inv, gpointer) {
  const gchar* s = nullptr;
  g_variant_get(params, "(&s)", &s);
  // GDBus has checked the arguments against kXml before this callback. The new variant copies s,
  // and returning the value also gives up the invocation, so neither is freed here.
  g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", s));
}

}  // namespace

std::vector<bench::Runner> gdbusRunners() { return makeRunners("GDBus", state); }

// Does nothing if no GDBus case ever created the state.
void closeGdbus() { theState.reset(); }

int serveGdbus(const std::string& address, const std::string& name) {
  // The property handlers are null because kXml declares no properties.
  static const GDBusInterfaceVTable vtable = {onCall, nullptr, nullptr, {}};
  return bench::serveGdbusObject(address, name, kXml, kPath, &vtable);
}

}  // namespace roundtrip
