#include "dbus1/iface/decl.h"

#include "dbus1/wire/bus_error.h"
#include "dbusutil/errors.h"

namespace dbus1::iface {

Err ErrorDecl::Make(std::string text) const { return dbusutil::NewNamedError(std::string(name), std::move(text)); }

bool ErrorDecl::Is(const Err& err) const {
  if (const auto* e = err.as<Error>()) return e->Name == name;  // an error reply received
  if (const auto* e = dynamic_cast<const dbusutil::DBusError*>(err.info().get())) return e->Name() == name;
  return false;
}

}  // namespace dbus1::iface
