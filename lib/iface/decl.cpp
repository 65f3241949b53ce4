#include "dbus1/iface/decl.h"

#include "dbus1/wire/bus_error.h"

namespace dbus1::iface {

Err ErrorDecl::Make(std::string text) const { return NewBusError(std::string(name), std::move(text)); }

// An error reply received, or one made here.
bool ErrorDecl::Is(const Err& err) const { return IsBusError(err, name); }

}  // namespace dbus1::iface
