// Bus errors: errors that carry a bus error name and a body, and the one conversion of any
// error into the name and body an error reply carries.
//
//   return dbus1::NewBusError("com.example.Error.NoSuchUser", "no user " + name);  // a method's error
//   if (const auto* b = err.as<dbus1::BusError>()) use(b->Name, b->Body);          // an error reply received
//
// An error of any other kind goes out under the name its path gives a nameless error
// (BusErrorOf): an exported method's as "com.tarnex.DBus.Error.Unnamed", Conn::ReplyError's
// and the library's own as "org.freedesktop.DBus.Error.Failed", each with the error's text
// as the one body value. A kind of the program's own that should travel under a name of
// its own derives from BusError.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "dbus1/base/err.h"
#include "dbus1/wire/value.h"

namespace dbus1 {

// A named bus error with a body. Its text is the first body value when that is a text
// (even an empty one), otherwise the name.
class BusError : public ErrorInfo {
 public:
  BusError(std::string name, Value::List body) : Name(std::move(name)), Body(std::move(body)) {}
  // The body is the one text.
  BusError(std::string name, std::string text);
  std::string message() const override;

  std::string Name;
  Value::List Body;
};
// The protocol's name for the bus error value.
using Error = BusError;

// Names the library gives errors that have none of their own.
inline constexpr std::string_view kErrorFailed = "org.freedesktop.DBus.Error.Failed";
inline constexpr std::string_view kErrorUnnamed = "com.tarnex.DBus.Error.Unnamed";

// A bus error of `name` whose body is the one text `text`.
[[nodiscard]] Err NewBusError(std::string name, std::string text);
// A bus error of `name` with `body`.
[[nodiscard]] Err NewError(std::string name, Value::List body);
// "org.freedesktop.DBus.Error.Failed" with the error's text as the one body value.
[[nodiscard]] Err MakeFailedError(const Err& err);

// THE conversion of an error into what an error reply carries (every error reply the
// library sends is made from it): a bus error (or a kind derived from one) as it is, any
// other error under `nameless` with its text as the one body value. No error gives none;
// any other result holds a BusError (`as<BusError>()` is never null).
[[nodiscard]] Err BusErrorOf(const Err& err, std::string_view nameless);

// Whether `err` is a bus error named `name` (an error reply received, or one made here).
bool IsBusError(const Err& err, std::string_view name);

// The connection is closed: "dbus: connection closed by user". Tested with
// err.as<ClosedError>().
class ClosedError : public ErrorInfo {
 public:
  std::string message() const override { return "dbus: connection closed by user"; }
};
Err ErrClosed();

}  // namespace dbus1
