/*
 * Builds bus errors, which pair a name with a list of body values, and turns other errors into
 * them so that a failure can be told apart by name.
 */
#include "dbus1/wire/bus_error.h"

#include "dbus1/base/immortal.h"
#include "dbus1/wire/bridge.h"

namespace dbus1 {

BusError::BusError(std::string name, std::string text) : Name(std::move(name)), Body{toValue(std::move(text))} {}

std::string BusError::message() const {
  // Only a non-empty first value of string type serves as the text; otherwise the name stands in.
  if (!Body.empty() && !Body[0].empty() && Body[0].type() == types::string()) return Body[0].str();
  return Name;
}

Err NewBusError(std::string name, std::string text) { return Err::make<BusError>(std::move(name), std::move(text)); }

Err NewError(std::string name, Value::List body) { return Err::make<BusError>(std::move(name), std::move(body)); }

Err MakeFailedError(const Err& err) { return NewBusError(std::string(kErrorFailed), err.message()); }

Err BusErrorOf(const Err& err, std::string_view nameless) {
  // Success and errors that are already bus errors pass through unchanged, so an existing name is
  // never replaced by nameless.
  if (!err || err.as<BusError>()) return err;
  return NewBusError(std::string(nameless), err.message());
}

bool IsBusError(const Err& err, std::string_view name) {
  const auto* b = err.as<BusError>();
  return b && b->Name == name;
}

Err ErrClosed() {
  static const immortal<Err> e(Err::make<ClosedError>());
  return *e;
}

}  // namespace dbus1
