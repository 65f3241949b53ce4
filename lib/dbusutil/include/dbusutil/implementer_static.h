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

// The description `st` with the properties that `obj` has and `st` lacks added, in member
// order (or `st` itself when there are none): a custom property whose pointer was null in
// the first object of the interface gets its rules from the first object that sets it.
std::shared_ptr<const implementerStatic> withPropsOf(std::shared_ptr<const implementerStatic> st,
                                                     const TypeInfo& info, Implementer& obj);

}  // namespace dbusutil
