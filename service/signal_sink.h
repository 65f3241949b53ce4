// Where the device object's signals go: the bus service implements it for the exported
// object (emitting "<interface>.<name>" at its path); tests record the calls.
#pragma once

#include <string>

#include "dbus1/base/err.h"
#include "dbus1/wire/value.h"

namespace zv {

class SignalSink {
 public:
  virtual ~SignalSink() = default;
  // Emits the declared signal `name` ("EnrollStatus", "VerifyStatus") with its values.
  virtual dbus1::Err Emit(const std::string& name, dbus1::Value::List values) = 0;
  // Announces a new value of the property `name` (PropertiesChanged). A sink that only
  // records the status signals ignores it.
  virtual dbus1::Err PropertyChanged(const std::string& /*name*/, dbus1::Value /*value*/) { return {}; }
};

}  // namespace zv
