/*
 * Wraps one bus connection and the generated proxy on it, and turns raw replies and signals into
 * what clients work with. Property reads and finger listings pass their errors through replyError,
 * which marks replies of the wrong shape. isUnreachable relies on that mark to tell such a reply
 * from a dead connection. Results come back as a value paired with an error, so the error has to
 * be looked at first.
 */
#include "zv4471client/device.h"

#include <array>
#include <string_view>

#include "dbus1/wire/bus_error.h"
#include "zv4471/device_bus.h"
#include "zv4471client/store_entry.h"

namespace zvclient {

// conn_ is declared before proxy_ and so is initialised first: it copies the pointer before the
// proxy's initialiser moves it away. Swapping the two members would leave conn_ with the
// moved-from pointer, and the destructor closes the connection through conn_.
Device::Device(dbus1::ConnPtr conn, bool allowInteraction)
    : conn_(conn),
      proxy_(std::move(conn), zv4471::kBusName, dbus1::ObjectPath(zv4471::kObjectPath),
             dbus1::iface::CallOptions{.allowInteraction = allowInteraction}) {}

Device::~Device() {
  (void)conn_->CloseAndJoin();  // done with the device: nothing left to report to
}

std::pair<std::unique_ptr<Device>, dbus1::Err> Device::connectPrivate(const std::string& address,
                                                                     const dbus1::AuthList& auth,
                                                                     dbus1::Deadline deadline) {
  auto [conn, err] = dbus1::ConnectUntil(address, deadline, &auth);
  if (err) return {nullptr, err};
  return {std::make_unique<Device>(conn), dbus1::Err()};
}

std::pair<DeviceProperties, dbus1::Err> Device::properties(dbus1::Deadline deadline) const {
  DeviceProperties p;
  dbus1::Err err;
  // One read after the other, each stopping at the first failure.
  auto readOne = [&](auto& out, auto&& get, std::string_view name) {
    // After a failure the remaining reads are skipped and their fields keep the defaults. If State
    // fails, name and type are filled, state and capability stay 0, and the error returned is
    // State's.
    if (err) return;
    auto [v, e] = get();
    if (e) {
      err = replyError(e, name);
      return;
    }
    out = std::move(v);
  };
  readOne(p.name, [&] { return proxy_.Name(deadline); }, "Name");
  readOne(p.type, [&] { return proxy_.Type(deadline); }, "Type");
  readOne(p.state, [&] { return proxy_.State(deadline); }, "State");
  readOne(p.capability, [&] { return proxy_.Capability(deadline); }, "Capability");
  return {p, err};
}

std::pair<int32_t, dbus1::Err> Device::state(dbus1::Deadline deadline) const {
  auto [s, err] = proxy_.State(deadline);
  return {s, replyError(err, "State")};
}

std::pair<StatusStream, dbus1::Err> Device::subscribe(Operation op, dbus1::Deadline deadline,
                                                      std::size_t capacity) const {
  const auto& signal = op == Operation::Enroll ? DeviceIface::EnrollStatus : DeviceIface::VerifyStatus;
  return proxy_.Typed().Subscribe(signal, deadline, capacity);
}

std::string methodName(std::string_view member) { return std::string(DeviceIface::Name) + "." + std::string(member); }

const char* statusMember(Operation op) { return op == Operation::Enroll ? "EnrollStatus" : "VerifyStatus"; }

std::optional<StatusSignal> statusSignal(const dbus1::Signal& s, const std::string& member) {
  // The signal's name is compared in full, interface, dot and member, so a signal with the same
  // member name on another interface gives none.
  if (s.Path != dbus1::ObjectPath(zv4471::kObjectPath) || s.Name != std::string(zv4471::kInterfaceName) + "." + member)
    return std::nullopt;
  auto [values, err] = StatusStream::Decode(s);
  if (err) return std::nullopt;
  // Bound by reference to the decoded values, so the two strings are moved out of them and not
  // copied.
  auto& [id, code, msg] = values;
  return StatusSignal{std::move(id), code, std::move(msg)};
}

dbus1::Err replyError(const dbus1::Err& err, std::string_view member) {
  if (const auto* m = err.as<dbus1::iface::TypeMismatchError>())
    return dbus1::Err::make<UnexpectedReply>(std::string(member) + ": " + m->message());
  return err;
}

std::pair<std::vector<std::string>, dbus1::Err> fingerList(std::pair<std::vector<std::string>, dbus1::Err> reply) {
  auto& [fingers, err] = reply;
  // Tested on the error as it came, before replyError, and answered with no error at all, so
  // callers see success with an empty list. The test goes by the message text, not by the error's
  // name.
  if (err && isMissingUserDirectory(err.message())) return {{}, {}};
  return {std::move(fingers), replyError(err, methodName(DeviceIface::ListFingers.name))};
}

bool isUnreachable(const dbus1::Err& err) {
  if (!err) return false;
  const auto* bus = err.as<dbus1::BusError>();
  // An UnexpectedReply is not a BusError either, so without this line the next one would report a
  // service that did answer as unreachable. A type mismatch that has not been through replyError
  // still counts as unreachable.
  if (err.as<UnexpectedReply>()) return false;
  if (!bus) return true;  // no bus error: the connection itself failed
  // Bus errors that mean nobody answered. A bus error with another name came as an answer, so the
  // service counts as reachable.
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
  return e && (e->Name == kErrPermissionDenied || e->Name == kErrAuthorizationUnavailable || e->Name == kErrNotClaimOwner);
}

}  // namespace zvclient
