/*
 * Presents the service's device object over one bus connection: property reads, method calls and
 * signal subscriptions use the same fixed bus name, path and interface. The factories open the
 * connection first and construct a Device only on success, and the destructor closes that
 * connection. Method calls carry flags_ as it stands when they are made, so allowInteraction must
 * come before the calls it is meant for. Errors are returned as values, which the free functions
 * at the end sort into unreachable and refused.
 */
#include "device.h"

#include <array>
#include <string_view>

#include "bus_connect.h"
#include "dbus1/wire/bus_error.h"
#include "zv4471/device_bus.h"

namespace zvctl {

// obj_ is built from conn_, not from the parameter, which has been moved from by then. This
// depends on conn_ being declared before obj_ in the class.
Device::Device(dbus1::ConnPtr conn)
    : conn_(std::move(conn)), obj_(conn_->Object(zv4471::kBusName, dbus1::ObjectPath(zv4471::kObjectPath))) {}

Device::~Device() {
  (void)conn_->CloseAndJoin();  // done with the device: nothing left to report to
}

std::pair<std::unique_ptr<Device>, dbus1::Err> Device::connect(const std::optional<std::string>& address) {
  auto [conn, err] = zvtool::connectBus(address);
  if (err) return {nullptr, err};
  return {std::unique_ptr<Device>(new Device(conn)), dbus1::Err()};
}

std::pair<std::unique_ptr<Device>, dbus1::Err> Device::connectPrivate(const std::string& address,
                                                                     const dbus1::AuthList& auth,
                                                                     dbus1::Deadline deadline) {
  auto [conn, err] = dbus1::ConnectUntil(address, deadline, &auth);
  if (err) return {nullptr, err};
  return {std::unique_ptr<Device>(new Device(conn)), dbus1::Err()};
}

namespace {

template <class T>
dbus1::Err property(dbus1::Object& obj, const char* name, T& out, dbus1::Deadline deadline) {
  auto [v, err] = obj.GetProperty(std::string(zv4471::kInterfaceName) + "." + name, deadline);
  if (err) return err;
  // Store takes a list of values, hence the list of one. A value of the wrong type becomes an
  // UnexpectedReply that names the property, which isUnreachable tells apart from a lost
  // connection.
  if (dbus1::Err e = dbus1::Store(dbus1::Value::List{v.value()}, out))
    return dbus1::Err::make<UnexpectedReply>(std::string(name) + ": " + e.message());
  return {};
}

}  // namespace

std::pair<DeviceProperties, dbus1::Err> Device::properties(dbus1::Deadline deadline) {
  DeviceProperties p;
  // The reads run in turn and stop at the first error, all under the same deadline. Fields not
  // reached keep their defaults: if "Type" fails, the name is filled in but state is still 0, so
  // check the error before using the values.
  dbus1::Err err = property(obj_, "Name", p.name, deadline);
  if (!err) err = property(obj_, "Type", p.type, deadline);
  if (!err) err = property(obj_, "State", p.state, deadline);
  if (!err) err = property(obj_, "Capability", p.capability, deadline);
  return {p, err};
}

std::pair<int32_t, dbus1::Err> Device::state(dbus1::Deadline deadline) {
  int32_t s = 0;
  dbus1::Err err = property(obj_, "State", s, deadline);
  return {s, err};
}

std::pair<dbus1::Subscription, dbus1::Err> Device::subscribe(const std::string& member,
                                                             const dbus1::SignalQueue& queue,
                                                             dbus1::Deadline deadline) {
  dbus1::MatchRule rule{zv4471::kBusName, zv4471::kObjectPath, zv4471::kInterfaceName, member, {}};
  return conn_->Subscribe(rule, queue, deadline);
}

std::shared_ptr<dbus1::Call> Device::start(const std::string& method, dbus1::Value::List args) {
  // Each call gets a new queue with room for one entry, so completions of calls running side by
  // side do not mix.
  return obj_.Go(std::string(zv4471::kInterfaceName) + "." + method, flags_, dbus1::CallQueue(1), std::move(args));
}

std::shared_ptr<dbus1::Call> Device::call(const std::string& method, dbus1::Value::List args) {
  return obj_.Call(std::string(zv4471::kInterfaceName) + "." + method, flags_, std::move(args));
}

std::shared_ptr<dbus1::Call> Device::call(const std::string& method, dbus1::Value::List args,
                                          dbus1::Deadline deadline) {
  return obj_.CallUntil(deadline, std::string(zv4471::kInterfaceName) + "." + method, flags_, std::move(args));
}

std::shared_ptr<dbus1::Call> Device::await(const std::shared_ptr<dbus1::Call>& call, dbus1::Deadline deadline) {
  return conn_->AwaitUntil(call, deadline);
}

std::optional<StatusSignal> statusSignal(const dbus1::Signal& s, const std::string& member) {
  // The path and the full interface and member name must both match. A matching signal whose body
  // does not fit the three fields also gives no value, so callers cannot tell it from an unrelated
  // signal.
  if (s.Path != dbus1::ObjectPath(zv4471::kObjectPath) || s.Name != std::string(zv4471::kInterfaceName) + "." + member)
    return std::nullopt;
  StatusSignal out;
  if (dbus1::Store(s.Body, out.id, out.code, out.msg)) return std::nullopt;
  return out;
}

bool isUnreachable(const dbus1::Err& err) {
  if (!err) return false;
  const auto* bus = err.as<dbus1::BusError>();
  // An UnexpectedReply is no BusError either, so without this line the next test would report an
  // answering service as unreachable.
  if (err.as<UnexpectedReply>()) return false;
  if (!bus) return true;  // no bus error: the connection itself failed
  static constexpr std::array<std::string_view, 5> kNames{
      "org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
      "org.freedesktop.DBus.Error.NoServer", "org.freedesktop.DBus.Error.Disconnected",
      "org.freedesktop.DBus.Error.NoReply"};
  for (std::string_view n : kNames)
    if (bus->Name == n) return true;
  return false;
}

bool isRefusal(const dbus1::Err& err) {
  const auto* e = err.as<dbus1::BusError>();
  // Names are compared whole; a bus error with another name, or an error that did not come as a
  // bus error, is not a refusal.
  return e && (e->Name == kErrPermissionDenied || e->Name == kErrAuthorizationUnavailable || e->Name == kErrNotClaimOwner);
}

}  // namespace zvctl
