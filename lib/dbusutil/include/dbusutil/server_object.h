// One exported path with its implementers, and the standard Introspectable and Properties
// interfaces the framework answers on it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dbus1/base/err.h"
#include "dbus1/wire/value.h"
#include "dbusutil/implementer.h"
#include "dbusutil/property.h"

namespace dbusutil {

class Service;
struct implementer;

class ServerObject : public std::enable_shared_from_this<ServerObject> {
  struct Key {};

 public:
  ServerObject(Key, Service* service, dbus1::ObjectPath path, std::vector<std::shared_ptr<implementer>> impls);
  ~ServerObject();
  ServerObject(const ServerObject&) = delete;
  ServerObject& operator=(const ServerObject&) = delete;

  const dbus1::ObjectPath& Path() const { return path_; }

  // Exports the implementers' methods and the standard interfaces at the path. Errors:
  // "server object is exported", "implementer is exported", the connection's.
  dbus1::Err Export();
  // Removes exactly what Export added: the standard interfaces and each implementer's
  // interface under the name it had when exported (whatever it answers now).
  // "server object is not exported", or the connection's error.
  dbus1::Err StopExport();

  // Callbacks of the property `propName` of the implementer of v's interface at this path.
  // Errors: "not exported", "property not found". Read and write callbacks replace the one
  // set before; changed callbacks are added.
  dbus1::Err SetReadCallback(Implementer* v, const std::string& propName, PropertyReadCallback cb);
  dbus1::Err SetWriteCallback(Implementer* v, const std::string& propName, PropertyWriteCallback cb);
  dbus1::Err ConnectChanged(Implementer* v, const std::string& propName, PropertyChangedCallback cb);

 private:
  friend class Service;

  // The first implementer whose interface name is `iface`, or null.
  std::shared_ptr<implementer> findImplementer(const std::string& iface) const;
  bool hasImplementer(Implementer* v) const;

  // The bus methods of the standard interfaces.
  std::string introspect();
  [[nodiscard]] std::pair<dbus1::Variant, dbus1::Err> propGet(const std::string& sender, const std::string& iface,
                                                const std::string& name);
  [[nodiscard]] std::pair<std::map<std::string, dbus1::Variant>, dbus1::Err> propGetAll(const std::string& sender,
                                                                          const std::string& iface);
  dbus1::Err propSet(const std::string& sender, const std::string& iface, const std::string& name,
                     const dbus1::Variant& value);

  Service* service_;
  dbus1::ObjectPath path_;
  std::vector<std::shared_ptr<implementer>> implementers_;
  // What Export put on the connection: each implementer with the interface name it was
  // exported under, in order (guarded by the service's lock).
  std::vector<std::pair<Implementer*, std::string>> exported_;
};

}  // namespace dbusutil
