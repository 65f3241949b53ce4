/*
 * Serves one test object over a bus connection, on a thread of its own that runs a GLib main loop.
 * The constructor starts the thread, which connects, registers the object described by kXml and
 * runs the loop; it returns once the connection attempt has ended either way. GDBus then hands
 * calls and property reads to onCall and onGetProperty in that thread. The destructor stops the
 * loop and joins the thread before it closes the connection.
 */
#include "gdbus_peer.h"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <future>

namespace testbus {

namespace {

// GDBus checks a call's arguments against this text before onCall runs, so the format strings
// there rely on these types and must change with them.
const char* kXml =
    "<node>"
    " <interface name='com.zezovavaro.Test'>"
    "  <method name='Echo'><arg type='v' direction='in'/><arg type='v' direction='out'/></method>"
    "  <method name='Concat'><arg type='s' direction='in'/><arg type='i' direction='in'/>"
    "   <arg type='s' direction='out'/></method>"
    "  <method name='Fail'><arg type='s' direction='in'/><arg type='s' direction='in'/></method>"
    "  <method name='Sleep'><arg type='u' direction='in'/></method>"
    "  <method name='ReadFd'><arg type='h' direction='in'/><arg type='s' direction='out'/></method>"
    "  <method name='MakePipe'><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
    "  <method name='Emit'><arg type='s' direction='in'/></method>"
    "  <signal name='Pinged'><arg type='s'/></signal>"
    "  <property name='Name' type='s' access='read'/>"
    " </interface>"
    "</node>";

gboolean replyLater(gpointer data) {
  g_dbus_method_invocation_return_value(static_cast<GDBusMethodInvocation*>(data), nullptr);
  return G_SOURCE_REMOVE;
}

void onCall(GDBusConnection* conn, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
            GDBusMethodInvocation* inv, gpointer) {
  std::string m = method;
  if (m == "Echo") {
    GVariant* v = nullptr;
    // v is the value inside the variant, with a reference of its own that the unref below gives
    // back; the reply wraps it in a new variant.
    g_variant_get(params, "(v)", &v);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", v));
    g_variant_unref(v);
  } else if (m == "Concat") {
    const gchar* s = nullptr;
    gint32 i = 0;
    g_variant_get(params, "(&si)", &s, &i);
    std::string out = std::string(s) + ":" + std::to_string(i);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", out.c_str()));
  } else if (m == "Fail") {
    const gchar *name = nullptr, *text = nullptr;
    g_variant_get(params, "(&s&s)", &name, &text);
    g_dbus_method_invocation_return_dbus_error(inv, name, text);
  } else if (m == "Sleep") {
    guint32 ms = 0;
    g_variant_get(params, "(u)", &ms);
    // A timer rather than a blocking wait leaves the loop free to answer other calls meanwhile.
    // The invocation is kept for replyLater, whose reply consumes it.
    GSource* src = g_timeout_source_new(ms);
    g_source_set_callback(src, replyLater, inv, nullptr);
    g_source_attach(src, g_main_context_get_thread_default());
    g_source_unref(src);
  } else if (m == "ReadFd") {
    gint32 idx = 0;
    g_variant_get(params, "(h)", &idx);
    GUnixFDList* fds = g_dbus_message_get_unix_fd_list(g_dbus_method_invocation_get_message(inv));
    // The argument is an index into the message's descriptor list, and the list hands out a
    // duplicate, which is why it is closed below. A message without a list is answered with empty
    // text.
    int fd = fds ? g_unix_fd_list_get(fds, idx, nullptr) : -1;
    std::string content;
    char buf[256];
    ssize_t n;
    while (fd >= 0 && (n = ::read(fd, buf, sizeof(buf))) > 0) content.append(buf, static_cast<size_t>(n));
    if (fd >= 0) ::close(fd);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", content.c_str()));
  } else if (m == "MakePipe") {
    const gchar* s = nullptr;
    g_variant_get(params, "(&s)", &s);
    int p[2];
    if (::pipe(p) != 0) {
      g_dbus_method_invocation_return_dbus_error(inv, "com.zezovavaro.Test.Error", "pipe");
      return;
    }
    (void)!::write(p[1], s, strlen(s));
    ::close(p[1]);
    GUnixFDList* fds = g_unix_fd_list_new();
    // The list takes a duplicate of the read end, so the original is closed after this. The write
    // end is already closed, or the reader would never see end of file.
    int idx = g_unix_fd_list_append(fds, p[0], nullptr);
    ::close(p[0]);
    g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", idx), fds);
    g_object_unref(fds);
  } else if (m == "Emit") {
    const gchar* s = nullptr;
    g_variant_get(params, "(&s)", &s);
    g_dbus_connection_emit_signal(conn, nullptr, "/test", "com.zezovavaro.Test", "Pinged", g_variant_new("(s)", s),
                                  nullptr);
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
}

GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                        gpointer) {
  if (std::string(name) == "Name") return g_variant_new_string("gdbus-peer");
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

const GDBusInterfaceVTable kVtable = {onCall, onGetProperty, nullptr, {nullptr}};

}  // namespace

GdbusPeer::GdbusPeer(const std::string& address) {
  std::promise<void> ready;
  thread_ = std::thread([&] {
    ctx_ = g_main_context_new();
    // An object is served in the context that is thread default when it is registered, so this
    // push must come before the registration.
    g_main_context_push_thread_default(ctx_);
    loop_ = g_main_loop_new(ctx_, FALSE);
    GError* err = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (c) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
      g_dbus_connection_register_object(c, "/test", info->interfaces[0], &kVtable, nullptr, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      conn_ = c;
    } else {
      g_error_free(err);
    }
    // Set on failure too, or the constructor would wait for ever. conn_ is written before this, so
    // ok() is settled when the constructor returns.
    ready.set_value();
    if (conn_) g_main_loop_run(loop_);
    g_main_context_pop_thread_default(ctx_);
  });
  ready.get_future().wait();
}

GdbusPeer::~GdbusPeer() {
  if (conn_) {
    // The quit is queued on ctx_ and runs inside the loop. Called directly, it could come after
    // the ready signal but before g_main_loop_run, which would then start the loop regardless and
    // leave the join waiting.
    g_main_context_invoke(
        ctx_,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
  }
  thread_.join();
  if (conn_) {
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(ctx_);
}

std::string GdbusPeer::uniqueName() const { return conn_ ? g_dbus_connection_get_unique_name(conn_) : ""; }

}  // namespace testbus
