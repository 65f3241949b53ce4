// Bus errors: the error value that travels as an error reply.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "dbus1/base/err.h"
#include "dbus1/wire/value.h"

namespace dbus1 {

// A named bus error with a body. Its text is the first body value when that is a text
// (even an empty one), otherwise the name.
class Error : public ErrorInfo {
 public:
  Error(std::string name, Value::List body) : Name(std::move(name)), Body(std::move(body)) {}
  std::string message() const override;

  std::string Name;
  Value::List Body;
};

// The contract of errors that know their bus name and body.
class DBusErrorProvider {
 public:
  virtual ~DBusErrorProvider() = default;
  virtual std::pair<std::string, Value::List> DBusError() const = 0;
};

std::shared_ptr<Error> NewError(std::string name, Value::List body);
// "org.freedesktop.DBus.Error.Failed" with the error's text as the one body value.
std::shared_ptr<Error> MakeFailedError(const Err& err);
// The bus error an error reply carries for `err`: a bus error as it is, a provider's name
// and body, or MakeFailedError.
std::shared_ptr<const Error> asBusError(const Err& err);

// "dbus: connection closed by user".
Err ErrClosed();

}  // namespace dbus1
