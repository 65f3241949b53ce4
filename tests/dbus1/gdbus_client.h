// A GDBus (GLib's gio) client for tests: sends raw method calls and sees every message that
// reaches it, replies and signals alike, through a connection filter. No main loop needed.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testbus {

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

 private:
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* msg, gboolean incoming, gpointer self);

  GDBusConnection* conn_ = nullptr;
  guint filterId_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint32_t, Seen> replies_;
  std::vector<Seen> signals_;
};

}  // namespace testbus
