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
  // A connection of its own to the bus at `address`, authenticated with `auth` and
  // greeted, all by `deadline` (dbus1::ConnectUntil: a dbus1::TimeoutError past it; no
  // timer thread is started).
  static std::pair<std::unique_ptr<Device>, dbus1::Err> connectPrivate(const std::string& address,
                                                                       const dbus1::AuthList& auth,
                                                                       dbus1::Deadline deadline);
  // Closes the connection and waits for its threads to end.
  ~Device();
  // Whether the device's methods may wait for polkit to ask the user (the call's
  // ALLOW_INTERACTIVE_AUTHORIZATION flag); off unless set. The PAM module never sets it.
  void allowInteraction(bool allow) { flags_ = allow ? dbus1::FlagAllowInteractiveAuthorization : 0; }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // The properties, each read waited for until `deadline`.
  std::pair<DeviceProperties, dbus1::Err> properties(dbus1::Deadline deadline = dbus1::kNoDeadline);
  std::pair<int32_t, dbus1::Err> state(dbus1::Deadline deadline = dbus1::kNoDeadline);

  // Subscribes `queue` to the device's signal `member` as sent by the service's current
  // owner, and nobody else (dbus1::Conn::Subscribe): the bus delivers it once this returns.
  // The subscription's OwnerLost fires when the service leaves the bus (gone, or restarted
  // without our operation). Undone when the handle goes.
  [[nodiscard]] std::pair<dbus1::Subscription, dbus1::Err> subscribe(const std::string& member,
                                                                     const dbus1::SignalQueue& queue,
                                                                     dbus1::Deadline deadline = dbus1::kNoDeadline);

  // Starts a method of the device; the call completes through its Done queue (its own).
  std::shared_ptr<dbus1::Call> start(const std::string& method, dbus1::Value::List args = {});
  // Calls a method of the device and waits for the reply.
  std::shared_ptr<dbus1::Call> call(const std::string& method, dbus1::Value::List args = {});
  // Calls a method of the device and waits for the reply until `deadline`: past it the
  // call has failed with a dbus1::TimeoutError (a late reply is dropped).
  std::shared_ptr<dbus1::Call> call(const std::string& method, dbus1::Value::List args, dbus1::Deadline deadline);
  // Waits for a call begun with start() until `deadline` (dbus1::Conn::AwaitUntil).
  std::shared_ptr<dbus1::Call> await(const std::shared_ptr<dbus1::Call>& call, dbus1::Deadline deadline);

 private:
  explicit Device(dbus1::ConnPtr conn);
  dbus1::ConnPtr conn_;
  dbus1::Object obj_;
  uint8_t flags_ = 0;
};

// The refusals of the service's authorisation (bus error names).
inline constexpr char kErrPermissionDenied[] = "com.zezovavaro.fprint.zv4471.Error.PermissionDenied";
inline constexpr char kErrAuthorizationUnavailable[] = "com.zezovavaro.fprint.zv4471.Error.AuthorizationUnavailable";
inline constexpr char kErrNotClaimOwner[] = "com.zezovavaro.fprint.zv4471.Error.NotClaimOwner";
// Whether the error is one of them: the caller may not do this (or polkit could not say).
bool isRefusal(const dbus1::Err& err);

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

// Whether the error means that the bus or the service cannot be reached (as opposed to
// the service refusing the request).
bool isUnreachable(const dbus1::Err& err);

}  // namespace zvctl
