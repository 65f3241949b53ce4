/*
 * Passes signals and property changes on to the bus service, failing until attach has supplied an
 * object.
 */
#include "bus_signals.h"

namespace zv {

dbus1::Err BusSignals::Emit(const std::string& name, dbus1::Value::List values) {
  // Loaded once, so the null check and the call use the same pointer.
  dbusutil::Implementer* obj = obj_.load();
  if (!obj) return dbus1::Err::plain("no object to emit " + name + " for");
  return srv_->Emit(obj, name, values);
}

dbus1::Err BusSignals::PropertyChanged(const std::string& name, dbus1::Value value) {
  dbusutil::Implementer* obj = obj_.load();
  if (!obj) return dbus1::Err::plain("no object to announce " + name + " for");
  return srv_->EmitPropertiesChanged(obj, {{name, std::move(value)}}, {});
}

}  // namespace zv
