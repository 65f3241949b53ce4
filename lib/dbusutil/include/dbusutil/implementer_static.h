// The description of an interface computed once per interface name: the property rules
// and the introspection record (methods, signals, properties).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "dbus1/introspect/introspect.h"
#include "dbusutil/describe.h"
#include "dbusutil/prop_rules.h"

namespace dbusutil {

struct implementerStatic {
  std::map<std::string, fieldPropStatic> props;
  dbus1::introspect::Interface introspectInterface;
};

// Ends the program on faults of the description: a method argument or result without a
// name ("failed to get %s.%s in[%d] argument name", "... out[%d] ..."), a type without a bus
// signature, a bad prop value.
std::shared_ptr<const implementerStatic> newImplementerStatic(const TypeInfo& info, Implementer& obj,
                                                              const std::string& interfaceName);

}  // namespace dbusutil
