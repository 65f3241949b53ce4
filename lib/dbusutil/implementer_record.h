// Per-object records of an exported implementer: its live property table and its queue of
// delayed property changes.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <shared_mutex>
#include <string>
#include <vector>

#include "dbus1/wire/value.h"
#include "dbusutil/describe.h"
#include "dbusutil/property.h"

namespace dbusutil {

// One property of one object.
struct fieldProp {
  const MemberInfo* member = nullptr;  // the member (plain properties read and write it)
  Property* property = nullptr;        // custom properties
  std::shared_mutex* valueMu = nullptr;
  std::mutex cbMu;  // guards the callbacks
  PropertyWriteCallback writeCb;
  PropertyReadCallback readCb;
  std::vector<PropertyChangedCallback> changedCbs;
};

struct implPropChanged {
  std::string name;
  dbus1::Value value;
};

struct propChanges {
  std::mutex mu;                          // guards delayMode and items
  std::binary_semaphore modeMu{1};        // held for the whole of a delay, released by its stop
  bool delayMode = false;
  std::vector<implPropChanged> items;
};

struct implementer {
  Implementer* core = nullptr;
  const TypeInfo* info = nullptr;
  dbus1::ObjectPath path;  // where the object is (to be) exported
  std::map<std::string, std::unique_ptr<fieldProp>> props;
  propChanges changes;
};

}  // namespace dbusutil
