/*
 * Supplies the error values and the interface description for D-Bus properties. Each function
 * builds its object on the first call and returns a reference to that same object from then on.
 * Initialising a function-local static is thread-safe, so concurrent first callers need no lock.
 */
#include "dbus1/prop/prop.h"

#include "dbus1/base/immortal.h"
#include "dbus1/wire/bus_error.h"

namespace dbus1::prop {

const Err& ErrIfaceNotFound() {
  static const immortal<Err> e(NewError("org.freedesktop.DBus.Properties.Error.InterfaceNotFound", {}));
  return *e;
}
const Err& ErrPropNotFound() {
  static const immortal<Err> e(NewError("org.freedesktop.DBus.Properties.Error.PropertyNotFound", {}));
  return *e;
}
const Err& ErrInvalidArg() {
  static const immortal<Err> e(NewError("org.freedesktop.DBus.Properties.Error.InvalidArg", {}));
  return *e;
}

const introspect::Interface& IntrospectData() {
  using introspect::Arg;
  using introspect::Method;
  using introspect::Signal;
  // The directions are seen from the called side: Set takes its variant as "in" and returns
  // nothing, while GetAll returns a map from property name to variant (a{sv}).
  static const immortal<introspect::Interface> data(introspect::Interface{
      "org.freedesktop.DBus.Properties",
      {
          Method{"Get", {Arg{"interface", "s", "in"}, Arg{"property", "s", "in"}, Arg{"value", "v", "out"}}, {}},
          Method{"GetAll", {Arg{"interface", "s", "in"}, Arg{"props", "a{sv}", "out"}}, {}},
          Method{"Set", {Arg{"interface", "s", "in"}, Arg{"property", "s", "in"}, Arg{"value", "v", "in"}}, {}},
      },
      {
          Signal{"PropertiesChanged",
                 {Arg{"interface", "s", "out"}, Arg{"changed_properties", "a{sv}", "out"},
                  Arg{"invalidates_properties", "as", "out"}},
                 {}},
      },
      {},
      {},
  });
  return *data;
}

}  // namespace dbus1::prop
