// Callbacks into property reads, writes and changes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "dbus1/base/err.h"
#include "dbus1/wire/value.h"
#include "dbusutil/errors.h"

namespace dbusutil {

class Service;

struct PropertyInfo {
  dbus1::ObjectPath Path;
  std::string Interface;
  std::string Name;
};

// A property access by a bus peer.
struct PropertyAccess {
  PropertyInfo Info;
  std::string Sender;  // the caller's unique bus name
  Service* service = nullptr;

  // The caller's process id and user id, asked of the bus daemon.
  [[nodiscard]] std::pair<uint32_t, dbus1::Err> GetPID() const;
  [[nodiscard]] std::pair<uint32_t, dbus1::Err> GetUID() const;
};

struct PropertyRead : PropertyAccess {};

struct PropertyWrite : PropertyAccess {
  dbus1::Value Value;  // the new value
};

struct PropertyChanged {
  PropertyInfo Info;
  dbus1::Value Value;
};

// A non-null error refuses the read or write and is the caller's reply.
using PropertyReadCallback = std::function<dbus1::Err(const PropertyRead&)>;
using PropertyWriteCallback = std::function<dbus1::Err(const PropertyWrite&)>;
using PropertyChangedCallback = std::function<void(const PropertyChanged&)>;

}  // namespace dbusutil
