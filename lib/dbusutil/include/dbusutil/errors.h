// Turning program errors into the bus errors that exported methods return.
#pragma once

#include <memory>
#include <string>

#include "dbus1/base/err.h"
#include "dbus1/export/export.h"
#include "dbus1/wire/bus_error.h"

namespace dbusutil {

// What an exported method returns last: null for success, else the error reply.
using ErrorPtr = dbus1::ErrorPtr;

// The name given to a bus error made from an error that has no name of its own.
inline constexpr const char* kUnnamedErrorName = "com.tarnex.DBus.Error.Unnamed";

// An error that knows the bus error name it travels under. Error kinds (classes derived
// from dbus1::ErrorInfo) offer it by deriving from this as well.
class DBusError {
 public:
  virtual ~DBusError() = default;
  virtual std::string Error() const = 0;  // the error's text
  virtual std::string Name() const = 0;   // a bus error name
};

// An error with a bus name and a text.
class NamedError : public dbus1::ErrorInfo, public DBusError {
 public:
  NamedError(std::string name, std::string text) : name_(std::move(name)), text_(std::move(text)) {}
  std::string message() const override { return text_; }
  std::string Error() const override { return text_; }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  std::string text_;
};
inline dbus1::Err NewNamedError(std::string name, std::string text) {
  return dbus1::Err::make<NamedError>(std::move(name), std::move(text));
}

// No error gives null. An error offering DBusError gives a bus error of its Name whose body
// is the one string Error(); any other error gives "com.tarnex.DBus.Error.Unnamed" with the
// error's text as the one string.
ErrorPtr ToError(const dbus1::Err& err);

}  // namespace dbusutil
