// A GDBus (GLib's gio) client for tests, the independent peer on a test bus. Two ways to
// use it:
// - raw: send method calls and see every message that reaches it, replies and signals
//   alike, through a connection filter (send, reply, call, signal); no main loop needed;
// - typed: blocking calls with GVariant arguments (callSync), signal subscriptions and
//   proxies whose callbacks run on the client's own context, which the test's thread runs
//   (subscribe, waitSignals, pump, proxy).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testbus {

// A GVariant reference, released at the end.
class GVar {
 public:
  GVar() = default;
  explicit GVar(GVariant* v) : v_(v ? g_variant_take_ref(v) : nullptr) {}  // takes the reference
  GVar(const GVar& o) : v_(o.v_ ? g_variant_ref(o.v_) : nullptr) {}
  GVar& operator=(GVar o) {
    std::swap(v_, o.v_);
    return *this;
  }
  ~GVar() {
    if (v_) g_variant_unref(v_);
  }
  GVariant* get() const { return v_; }
  explicit operator bool() const { return v_ != nullptr; }
  // GVariant's text form with types where they are not the default ("@as []").
  std::string text() const;

 private:
  GVariant* v_ = nullptr;
};

// The outcome of callSync.
struct CallResult {
  GVar value;             // the reply body, on success
  std::string errorName;  // the remote error name, on failure
  std::string errorText;  // the error message
  bool ok() const { return static_cast<bool>(value); }
};

// A signal recorded by a subscription.
struct SignalSeen {
  std::string path, iface, member;
  GVar body;
};

// One incoming message as the client saw it.
struct Seen {
  GDBusMessageType type = G_DBUS_MESSAGE_TYPE_INVALID;
  std::string errorName;  // error replies
  std::string path, iface, member, sender;  // signals
  std::string body;  // g_variant_print of the body; "()" for none
  std::string text;  // the first body value when it is a string
  bool hasSignature = false;
  std::string signature;
};

class GdbusClient {
 public:
  explicit GdbusClient(const std::string& address);
  ~GdbusClient();
  GdbusClient(const GdbusClient&) = delete;
  GdbusClient& operator=(const GdbusClient&) = delete;

  bool ok() const { return conn_ != nullptr; }
  std::string uniqueName() const;
  GDBusConnection* connection() const { return conn_; }

  // Sends a method call (iface may be null; args is a GVariant tuple text or null) and
  // returns its serial.
  uint32_t send(const std::string& dest, const char* path, const char* iface, const char* member,
                const char* args = nullptr, GDBusMessageFlags flags = G_DBUS_MESSAGE_FLAGS_NONE);
  // The reply to `serial`, waiting up to `timeout`.
  std::optional<Seen> reply(uint32_t serial, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // send + reply.
  Seen call(const std::string& dest, const char* path, const char* iface, const char* member,
            const char* args = nullptr);
  // The next signal from a peer (the bus's own signals are left out), waiting for it.
  std::optional<Seen> signal(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // A blocking call (iface may be empty; args a floating GVariant tuple or null).
  CallResult callSync(const std::string& dest, const std::string& path, const std::string& iface,
                      const std::string& method, GVariant* args = nullptr);

  // Records every signal that `sender` sends into `signals`.
  void subscribe(const std::string& sender);
  // Runs the client's context until `n` signals are recorded in all, or the time is up.
  bool waitSignals(size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
  // Runs the client's context for a while (to see that nothing more arrives).
  void pump(std::chrono::milliseconds d);
  std::vector<SignalSeen> signals;

  // A proxy whose signals and property updates run on this client's context.
  GDBusProxy* proxy(const std::string& dest, const std::string& path, const std::string& iface);

  // Asks the bus for a name for this connection; the reply code.
  uint32_t requestName(const std::string& name);

 private:
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* msg, gboolean incoming, gpointer self);

  GMainContext* ctx_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  guint filterId_ = 0;
  std::vector<guint> subs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint32_t, Seen> replies_;
  std::vector<Seen> signals_;
};

}  // namespace testbus
