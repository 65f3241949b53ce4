// The device object's signals as the bus service emits them: declared signals of the
// exported object, checked against its description, and its property changes.
#pragma once

#include <atomic>
#include <string>

#include "dbusutil/service.h"
#include "signal_sink.h"

namespace zv {

class BusSignals : public SignalSink {
 public:
  explicit BusSignals(dbusutil::Service* srv) : srv_(srv) {}
  // The object whose signals these are; emissions before this fail.
  void attach(dbusutil::Implementer* obj) { obj_ = obj; }
  dbus1::Err Emit(const std::string& name, dbus1::Value::List values) override;
  dbus1::Err PropertyChanged(const std::string& name, dbus1::Value value) override;

 private:
  dbusutil::Service* srv_;
  std::atomic<dbusutil::Implementer*> obj_{nullptr};
};

}  // namespace zv
