#include "dbusutil/errors.h"

#include "dbus1/wire/bridge.h"

namespace dbusutil {

ErrorPtr ToError(const dbus1::Err& err) {
  if (!err) return nullptr;
  if (auto named = dynamic_cast<const DBusError*>(err.info().get()))
    return dbus1::NewError(named->Name(), {dbus1::toValue(named->Error())});
  return dbus1::NewError(kUnnamedErrorName, {dbus1::toValue(err.message())});
}

}  // namespace dbusutil
