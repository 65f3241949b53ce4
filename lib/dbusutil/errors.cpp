/*
 * Converts an error to its bus form, handing BusErrorOf the name kErrorUnnamed.
 */
#include "dbusutil/errors.h"

namespace dbusutil {

dbus1::Err ToError(const dbus1::Err& err) { return dbus1::BusErrorOf(err, dbus1::kErrorUnnamed); }

}  // namespace dbusutil
