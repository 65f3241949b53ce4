// The framework's named errors. An exported method returns a plain dbus1::Err; how it goes
// out is the library's one rule (dbus1/wire/bus_error.h): a bus error under its own name,
// any other as "com.tarnex.DBus.Error.Unnamed" with its text.
#pragma once

#include <string>
#include <string_view>

#include "dbus1/base/err.h"
#include "dbus1/wire/bus_error.h"

namespace dbusutil {

// The name given to a bus error made from an error that has no name of its own.
inline constexpr std::string_view kUnnamedErrorName = dbus1::kErrorUnnamed;

// An error that knows the bus error name it travels under: a bus error (made with
// dbus1::NewBusError, or a kind derived from dbus1::BusError).
using DBusError = dbus1::BusError;

// The bus error an exported method's error goes out as: none for none, a bus error as it
// is, any other error as "com.tarnex.DBus.Error.Unnamed" with its text as the one string.
// The framework does not call it: the export layer sends every method's error this way
// (dbus1::BusErrorOf).
[[nodiscard]] dbus1::Err ToError(const dbus1::Err& err);

}  // namespace dbusutil
