// The contracts of exported objects: Implementer (the object) and Property (a property
// that reads and writes its value itself).
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "dbus1/wire/type.h"
#include "dbus1/wire/value.h"
#include "dbusutil/errors.h"

namespace dbusutil {

struct TypeInfo;

// An object exported through the framework. Its identity is its address.
class Implementer {
 public:
  virtual ~Implementer() = default;
  // The bus interface the object implements; asked afresh whenever the framework needs it.
  virtual std::string GetInterfaceName() = 0;
  // The description of the object's type (made with describe<T>, describe.h), or null for
  // an object that gives none.
  virtual const TypeInfo* GetTypeInfo() const = 0;
};

// A property whose value lives behind its own operations. A member holding a
// std::shared_ptr to one, or a member of a type derived from it, is such a property.
class Property {
 public:
  virtual ~Property() = default;
  // The type of the value; the property's signature comes from it.
  virtual const dbus1::Type* GetType() = 0;
  virtual std::pair<dbus1::Value, dbus1::Err> GetValue() = 0;
  // Takes a new value; says whether the value changed.
  virtual std::pair<bool, dbus1::Err> SetValue(const dbus1::Value& value) = 0;
  // The framework hands the property a function to call whenever its value changes by
  // other means than SetValue.
  virtual void SetNotifyChangedFunc(std::function<void(const dbus1::Value&)> notify) = 0;
};

}  // namespace dbusutil
