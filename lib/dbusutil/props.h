// Internal steps of the property machinery shared by ServerObject and Service.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dbus1/base/err.h"
#include "dbus1/wire/value.h"
#include "dbusutil/prop_rules.h"
#include "implementer_record.h"

namespace dbusutil {

class Service;

// Reads a property under its lock: the member's value or the custom property's GetValue.
[[nodiscard]] std::pair<dbus1::Value, dbus1::Err> readProp(implementer& impl, fieldProp& fp);

// After a change: the changed callbacks, then the signal by the property's emit rule
// (whose error is dropped).
void propertyChanged(Service& service, implementer& impl, const std::string& name, const dbus1::Value& value);

// One property's change by its emit rule: nothing, its new value, or its name invalidated.
dbus1::Err emitByRule(Service& service, const dbus1::ObjectPath& path, const std::string& iface, emitType emit,
                      const std::string& name, const dbus1::Value& value);

// org.freedesktop.DBus.Properties.PropertiesChanged at `path`.
dbus1::Err emitPropertiesChanged(Service& service, const dbus1::ObjectPath& path, const std::string& iface,
                                 const std::map<std::string, dbus1::Variant>& changed,
                                 const std::vector<std::string>& invalidated);

// What the Properties methods answer for `err`: none for none, a bus error as it is,
// anything else as "org.freedesktop.DBus.Error.Failed" with its text.
dbus1::Err propertyError(const dbus1::Err& err);
// "org.freedesktop.DBus.Error.Failed" with `text`.
dbus1::Err failed(const std::string& text);
// The error for an implementer whose interface name has no description in the service.
dbus1::Err errNoInterface(const std::string& iface);

}  // namespace dbusutil
