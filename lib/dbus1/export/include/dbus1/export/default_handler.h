// The handler a connection uses when none is given: the table of exported objects.
//
// Every path resolves to an object. A path with an exported object gets that object; any
// other path gets a transient object with the subtree interfaces of the nearest exported
// path above it and the default interfaces ("org.freedesktop.DBus.Introspectable", whose
// "Introspect" lists the exported children of the path).
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "dbus1/base/err.h"
#include "dbus1/export/handler.h"

namespace dbus1 {

using MethodMap = std::map<std::string, std::shared_ptr<Method>>;

// One exported interface. Never changed once made: an export replaces the whole entry.
class exportedIntf : public Interface {
 public:
  exportedIntf(MethodMap methods, bool includeSubtree)
      : methods(std::move(methods)), includeSubtree(includeSubtree) {}
  std::pair<std::shared_ptr<Method>, bool> LookupMethod(const std::string& name) override;

  const MethodMap methods;
  const bool includeSubtree;  // also answers for paths below without an object of their own
};

// One exported path (or a transient object made for a lookup).
class exportedObj : public ServerObject, public Interface, public std::enable_shared_from_this<exportedObj> {
 public:
  // An empty name gives the object itself, which searches all its interfaces.
  std::pair<std::shared_ptr<Interface>, bool> LookupInterface(const std::string& name) override;
  // The first method of that name in any interface.
  std::pair<std::shared_ptr<Method>, bool> LookupMethod(const std::string& name) override;

  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<exportedIntf>> interfaces;  // guarded by mu
};

class defaultHandler : public Handler {
 public:
  defaultHandler();
  defaultHandler(const defaultHandler&) = delete;
  defaultHandler& operator=(const defaultHandler&) = delete;

  std::pair<std::shared_ptr<ServerObject>, bool> LookupObject(const ObjectPath& path) override;

  // Stores `intf` as interface `name` at `path`, replacing an earlier one; a null `intf`
  // removes the interface (and the object with its last interface).
  Err exportInterface(const ObjectPath& path, const std::string& name, std::shared_ptr<exportedIntf> intf);
  // "<node>", a "\n\t<node name=\"S\"/>" line per exported child segment S, "\n</node>".
  std::string introspectChildren(const ObjectPath& path);

 private:
  std::shared_mutex mu;
  std::map<ObjectPath, std::shared_ptr<exportedObj>> objects;                // guarded by mu
  std::map<std::string, std::shared_ptr<exportedIntf>> defaultIntf;  // fixed at construction
};

// The fixed errors that dispatch answers with.
const Err& ErrMsgInvalidArg();        // org.freedesktop.DBus.Error.InvalidArgs
const Err& ErrMsgUnknownInterface();  // org.freedesktop.DBus.Error.UnknownInterface
const Err& ErrMsgUnknownMethod();     // org.freedesktop.DBus.Error.UnknownMethod
// A call that no thread could be started for: org.freedesktop.DBus.Error.LimitsExceeded.
const Err& ErrMsgLimitsExceeded();
// A message whose descriptors did not fit (the process's descriptor table was full):
// org.freedesktop.DBus.Error.LimitsExceeded.
const Err& ErrMsgDescriptorsLost();

}  // namespace dbus1
