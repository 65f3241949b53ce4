#include "dbus1/wire/bus_error.h"

#include "dbus1/base/immortal.h"
#include "dbus1/wire/bridge.h"

namespace dbus1 {

std::string Error::message() const {
  if (!Body.empty() && !Body[0].empty() && Body[0].type() == types::string()) return Body[0].str();
  return Name;
}

std::shared_ptr<Error> NewError(std::string name, Value::List body) {
  return std::make_shared<Error>(std::move(name), std::move(body));
}

std::shared_ptr<Error> MakeFailedError(const Err& err) {
  return NewError("org.freedesktop.DBus.Error.Failed", {toValue(err.message())});
}

std::shared_ptr<const Error> asBusError(const Err& err) {
  if (auto e = std::dynamic_pointer_cast<const Error>(err.info())) return e;
  if (auto p = dynamic_cast<const DBusErrorProvider*>(err.info().get())) {
    auto [name, body] = p->DBusError();
    return NewError(std::move(name), std::move(body));
  }
  return MakeFailedError(err);
}

Err ErrClosed() {
  static const immortal<Err> e(Err::plain("dbus: connection closed by user"));
  return *e;
}

}  // namespace dbus1
