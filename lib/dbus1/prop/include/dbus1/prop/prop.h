// The standard properties interface: its error values and its description.
#pragma once

#include "dbus1/base/err.h"
#include "dbus1/introspect/introspect.h"

namespace dbus1::prop {

// Bus errors with an empty body.
const Err& ErrIfaceNotFound();  // org.freedesktop.DBus.Properties.Error.InterfaceNotFound
const Err& ErrPropNotFound();   // org.freedesktop.DBus.Properties.Error.PropertyNotFound
const Err& ErrInvalidArg();     // org.freedesktop.DBus.Properties.Error.InvalidArg

// The description of org.freedesktop.DBus.Properties.
const introspect::Interface& IntrospectData();

}  // namespace dbus1::prop
