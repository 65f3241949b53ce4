// The fingerprint service's device object as zv4471ctl sees it over the bus.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dbus1/conn/conn.h"

namespace zvctl {

// State bits.
inline constexpr int32_t kStateNormal = 1;
inline constexpr int32_t kStateClaimed = 2;

struct DeviceProperties {
  std::string name;
  int32_t type = 0;
  int32_t state = 0;
  int32_t capability = 0;
};

// One EnrollStatus or VerifyStatus signal.
struct StatusSignal {
  std::string id;
  int32_t code = 0;
  std::string msg;
};

class Device {
 public:
  // Connects to the bus at `address` (the system bus without one).
  static std::pair<std::unique_ptr<Device>, dbus1::Err> connect(const std::optional<std::string>& address);
  // A connection of its own to the system bus, authenticated with `auth` and greeted.
  static std::pair<std::unique_ptr<Device>, dbus1::Err> connectPrivate(const dbus1::AuthList& auth);
  // Closes the connection and waits for its threads to end.
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  std::pair<DeviceProperties, dbus1::Err> properties();
  std::pair<int32_t, dbus1::Err> state();

  // Routes the device's signal `member` into `queue`, and the bus's notice that the
  // service's name changes owner (see serviceLeft); the bus delivers both once this returns.
  dbus1::Err subscribe(const std::string& member, const dbus1::SignalQueue& queue);

  // Starts a method of the device; the call completes through its Done queue.
  std::shared_ptr<dbus1::Call> start(const std::string& method, dbus1::Value::List args = {});
  // Calls a method of the device and waits for the reply.
  std::shared_ptr<dbus1::Call> call(const std::string& method, dbus1::Value::List args = {});

 private:
  explicit Device(dbus1::ConnPtr conn);
  dbus1::ConnPtr conn_;
  dbus1::Object obj_;
};

// The body of the device's signal `member`, or none for any other signal.
std::optional<StatusSignal> statusSignal(const dbus1::Signal& s, const std::string& member);

// A reply that does not have the shape the device's interface gives it.
class UnexpectedReply : public dbus1::ErrorInfo {
 public:
  explicit UnexpectedReply(std::string what) : what_(std::move(what)) {}
  std::string message() const override { return "unexpected reply: " + what_; }

 private:
  std::string what_;
};

// The call's error, or its reply stored into `dests` (a reply of another shape gives an
// UnexpectedReply error).
template <class... D>
dbus1::Err storeReply(const dbus1::Call& call, D&... dests) {
  if (call.Err) return call.Err;
  if (dbus1::Err e = dbus1::Store(call.Body, dests...)) return dbus1::Err::make<UnexpectedReply>(call.Method + ": " + e.message());
  return {};
}

// Whether the signal is the bus's notice that the service we talk to left it (its name
// lost its owner, whether or not another took it).
bool serviceLeft(const dbus1::Signal& s);

// Whether the error means that the bus or the service cannot be reached (as opposed to
// the service refusing the request).
bool isUnreachable(const dbus1::Err& err);

}  // namespace zvctl
