/*
 * Resolves every path to a new object without named interfaces or methods, and holds the fixed
 * errors for refused calls. A lookup goes from object to interface to method, and fails at one of
 * the last two steps.
 */
#include "dbus1/default_handler.h"

#include "dbus1/bridge.h"
#include "dbus1/bus_error.h"

namespace dbus1 {

namespace {

class emptyObject : public ServerObject, public Interface, public std::enable_shared_from_this<emptyObject> {
 public:
  std::pair<std::shared_ptr<Interface>, bool> LookupInterface(const std::string& name) override {
    // shared_from_this needs an owning shared_ptr, which LookupObject provides through
    // make_shared.
    if (name.empty()) return {shared_from_this(), true};
    return {nullptr, false};
  }
  std::pair<std::shared_ptr<Method>, bool> LookupMethod(const std::string&) override { return {nullptr, false}; }
};

Err busError(const char* name, const char* text) { return Err(NewError(name, {toValue(std::string(text))})); }

}  // namespace

std::pair<std::shared_ptr<ServerObject>, bool> defaultHandler::LookupObject(const ObjectPath&) {
  return {std::make_shared<emptyObject>(), true};
}

const Err& ErrMsgInvalidArg() {
  // Built on the first call; C++ runs this initialisation once even when several threads arrive
  // together.
  static const Err e = busError("org.freedesktop.DBus.Error.InvalidArgs", "Invalid type / number of args");
  return e;
}
const Err& ErrMsgUnknownInterface() {
  static const Err e =
      busError("org.freedesktop.DBus.Error.UnknownInterface", "Object does not implement the interface");
  return e;
}
const Err& ErrMsgUnknownMethod() {
  static const Err e = busError("org.freedesktop.DBus.Error.UnknownMethod", "Unknown / invalid method");
  return e;
}

}  // namespace dbus1
