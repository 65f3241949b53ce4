// An independent client for tests: a GDBus connection to a bus that calls methods, reads
// signals and makes proxies, all on the test's own thread.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <string>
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

struct CallResult {
  GVar value;             // the reply body, on success
  std::string errorName;  // the remote error name, on failure
  std::string errorText;  // the error message
  bool ok() const { return static_cast<bool>(value); }
};

struct SignalSeen {
  std::string path, iface, member;
  GVar body;
};

class GdbusClient {
 public:
  explicit GdbusClient(const std::string& address);
  ~GdbusClient();
  GdbusClient(const GdbusClient&) = delete;
  GdbusClient& operator=(const GdbusClient&) = delete;

  bool ok() const { return conn_ != nullptr; }
  GDBusConnection* connection() const { return conn_; }
  std::string uniqueName() const;

  CallResult call(const std::string& dest, const std::string& path, const std::string& iface,
                  const std::string& method, GVariant* args = nullptr);

  // Records every signal that `sender` sends.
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
  GMainContext* ctx_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::vector<guint> subs_;
};

}  // namespace testbus
