#include "device.h"

#include <array>
#include <string_view>

#include "bus_connect.h"
#include "zv4471/device_bus.h"

namespace zvctl {

namespace {
constexpr char kDBusInterface[] = "org.freedesktop.DBus";
}  // namespace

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

std::pair<std::unique_ptr<Device>, dbus1::Err> Device::connectPrivate(const dbus1::AuthList& auth) {
  auto [conn, err] = dbus1::SystemBusPrivate();
  if (err) return {nullptr, err};
  dbus1::Err e = conn->Auth(&auth);
  if (!e) e = conn->Hello();
  if (e) {
    (void)conn->CloseAndJoin();  // the failure to report is the one above
    return {nullptr, e};
  }
  return {std::unique_ptr<Device>(new Device(conn)), dbus1::Err()};
}

namespace {

template <class T>
dbus1::Err property(dbus1::Object& obj, const char* name, T& out) {
  auto [v, err] = obj.GetProperty(std::string(zv4471::kInterfaceName) + "." + name);
  if (err) return err;
  if (dbus1::Err e = dbus1::Store(dbus1::Value::List{v.value()}, out))
    return dbus1::Err::make<UnexpectedReply>(std::string(name) + ": " + e.message());
  return {};
}

}  // namespace

std::pair<DeviceProperties, dbus1::Err> Device::properties() {
  DeviceProperties p;
  dbus1::Err err = property(obj_, "Name", p.name);
  if (!err) err = property(obj_, "Type", p.type);
  if (!err) err = property(obj_, "State", p.state);
  if (!err) err = property(obj_, "Capability", p.capability);
  return {p, err};
}

std::pair<int32_t, dbus1::Err> Device::state() {
  int32_t s = 0;
  dbus1::Err err = property(obj_, "State", s);
  return {s, err};
}

dbus1::Err Device::subscribe(const std::string& member, const dbus1::SignalQueue& queue) {
  conn_->Signal(queue);
  auto call = obj_.AddMatchSignal(zv4471::kInterfaceName, member,
                                  {dbus1::WithMatchOption("sender", zv4471::kBusName),
                                   dbus1::WithMatchOption("path", zv4471::kObjectPath)});
  if (call->Err) return call->Err;
  return conn_->BusObject()
      .AddMatchSignal(kDBusInterface, "NameOwnerChanged",
                      {dbus1::WithMatchOption("sender", kDBusInterface), dbus1::WithMatchOption("arg0", zv4471::kBusName)})
      ->Err;
}

std::shared_ptr<dbus1::Call> Device::start(const std::string& method, dbus1::Value::List args) {
  return obj_.Go(std::string(zv4471::kInterfaceName) + "." + method, 0, dbus1::CallQueue(1), std::move(args));
}

std::shared_ptr<dbus1::Call> Device::call(const std::string& method, dbus1::Value::List args) {
  return obj_.Call(std::string(zv4471::kInterfaceName) + "." + method, 0, std::move(args));
}

std::optional<StatusSignal> statusSignal(const dbus1::Signal& s, const std::string& member) {
  if (s.Path != dbus1::ObjectPath(zv4471::kObjectPath) || s.Name != std::string(zv4471::kInterfaceName) + "." + member)
    return std::nullopt;
  StatusSignal out;
  if (dbus1::Store(s.Body, out.id, out.code, out.msg)) return std::nullopt;
  return out;
}

bool serviceLeft(const dbus1::Signal& s) {
  if (s.Name != std::string(kDBusInterface) + ".NameOwnerChanged") return false;
  std::string name, oldOwner, newOwner;
  if (dbus1::Store(s.Body, name, oldOwner, newOwner)) return false;
  return name == zv4471::kBusName && !oldOwner.empty();  // gone, or restarted without our operation
}

bool isUnreachable(const dbus1::Err& err) {
  if (!err) return false;
  const auto* bus = err.as<dbus1::Error>();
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

}  // namespace zvctl
