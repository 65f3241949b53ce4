// The framework's use of the connection's export tables: method tables made from
// described methods and from plain callables, exporting and removing interfaces, and
// sending signals.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "dbus1/conn.h"
#include "dbus1/handler.h"
#include "dbusutil/describe.h"

namespace dbusutil {

using MethodTable = std::map<std::string, std::shared_ptr<dbus1::Method>>;

// A described method bound to the object `obj`.
std::shared_ptr<dbus1::Method> implementerMethod(const MethodInfo& m, Implementer& obj);

dbus1::Err exportMethodTable(dbus1::Conn& conn, MethodTable table, const dbus1::ObjectPath& path,
                             const std::string& iface);
dbus1::Err unexportInterface(dbus1::Conn& conn, const dbus1::ObjectPath& path, const std::string& iface);
dbus1::Err emitSignal(dbus1::Conn& conn, const dbus1::ObjectPath& path, const std::string& name,
                      const dbus1::Value::List& values);

// A bus error as an exported method returns it (null for none).
ErrorPtr busError(const dbus1::Err& err);

}  // namespace dbusutil
