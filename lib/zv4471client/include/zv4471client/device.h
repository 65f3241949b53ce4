// The fingerprint service's device object as its clients (zv4471ctl, the PAM module) see it
// over the bus.
//
// The calls, signals and properties are those of the proxy generated from the service's
// interface (lib/zv4471/com.zezovavaro.fprint.zv4471.xml): Device::bus() is that proxy,
// bound to the service's name and object path. What is written here sits on top of it:
// the state bits, the properties read together, the status signals by operation, and how
// a client reads the replies (a listing of a user without fingers, a refusal, a service
// that cannot be reached, a reply of another shape).
#pragma once

#include <cstdint>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "com_zezovavaro_fprint_zv4471_proxy.h"
#include "dbus1/conn/conn.h"
#include "dbus1/iface/proxy.h"
#include "zv4471client/status_event.h"

namespace zvclient {

// The generated declaration and proxy of the device's interface.
using DeviceIface = zv4471::bus::zv4471Iface;
using DeviceProxy = zv4471::bus::zv4471Proxy;
// EnrollStatus and VerifyStatus: (id, code, msg).
using StatusStream = dbus1::iface::SignalStream<std::string, int32_t, std::string>;
// A call of a device method without results, started and not yet waited for.
using PendingCall = dbus1::iface::Pending<>;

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
  // The device over `conn`. With `allowInteraction` its method calls carry the
  // ALLOW_INTERACTIVE_AUTHORIZATION flag: the service may keep them waiting while polkit
  // asks the person (zv4471ctl on a terminal).
  explicit Device(dbus1::ConnPtr conn, bool allowInteraction = false);
  // A connection of its own to the bus at `address`, authenticated with `auth` and
  // greeted, all by `deadline` (dbus1::ConnectUntil: a dbus1::TimeoutError past it; no
  // timer thread is started). Its calls never allow interaction (the PAM module).
  static std::pair<std::unique_ptr<Device>, dbus1::Err> connectPrivate(const std::string& address,
                                                                       const dbus1::AuthList& auth,
                                                                       dbus1::Deadline deadline);
  // Closes the connection and waits for its threads to end.
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // The device's interface: its methods (each also started, ...Async), signals and
  // properties, each wait bounded by a deadline when given.
  const DeviceProxy& bus() const { return proxy_; }

  // The properties, each read waited for until `deadline`.
  std::pair<DeviceProperties, dbus1::Err> properties(dbus1::Deadline deadline = dbus1::kNoDeadline) const;
  std::pair<int32_t, dbus1::Err> state(dbus1::Deadline deadline = dbus1::kNoDeadline) const;

  // Subscribes to the operation's status signal (EnrollStatus or VerifyStatus) as sent by
  // the service's current owner, and nobody else: the bus delivers it once this returns.
  // The subscription's OwnerLost fires when the service leaves the bus (gone, or restarted
  // without our operation). Undone when the stream goes.
  [[nodiscard]] std::pair<StatusStream, dbus1::Err> subscribe(Operation op, dbus1::Deadline deadline = dbus1::kNoDeadline,
                                                              std::size_t capacity = 64) const;

 private:
  dbus1::ConnPtr conn_;
  DeviceProxy proxy_;
};

// The refusals of the service's authorisation (bus error names).
inline constexpr char kErrPermissionDenied[] = "com.zezovavaro.fprint.zv4471.Error.PermissionDenied";
inline constexpr char kErrAuthorizationUnavailable[] = "com.zezovavaro.fprint.zv4471.Error.AuthorizationUnavailable";
inline constexpr char kErrNotClaimOwner[] = "com.zezovavaro.fprint.zv4471.Error.NotClaimOwner";
// Whether the error is one of them: the caller may not do this (or polkit could not say).
bool isRefusal(const dbus1::Err& err);

// The status in a signal of the device's `member` (EnrollStatus or VerifyStatus) at its
// path; none for any other signal, or one whose values are not (id, code, msg).
std::optional<StatusSignal> statusSignal(const dbus1::Signal& s, const std::string& member);
// The name of the operation's status signal.
const char* statusMember(Operation op);

// A reply that does not have the shape the device's interface gives it.
class UnexpectedReply : public dbus1::ErrorInfo {
 public:
  explicit UnexpectedReply(std::string what) : what_(std::move(what)) {}
  std::string message() const override { return "unexpected reply: " + what_; }

 private:
  std::string what_;
};

// A call's error as a client reads it: values of another type than the interface
// declares for `member` (a method's full name, or a property's name) are an
// UnexpectedReply; any other error is left as it is.
dbus1::Err replyError(const dbus1::Err& err, std::string_view member);
// A method's full name: the interface's name, ".", the member.
std::string methodName(std::string_view member);

// The reply of ListFingers as a client reads it (replyError): a user without a directory
// in the store has enrolled no finger yet, which is an empty list.
std::pair<std::vector<std::string>, dbus1::Err> fingerList(std::pair<std::vector<std::string>, dbus1::Err> reply);

// Whether the error means that the bus or the service cannot be reached (as opposed to
// the service refusing the request).
bool isUnreachable(const dbus1::Err& err);

}  // namespace zvclient
