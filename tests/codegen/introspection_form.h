// Introspection XML in a form two documents can be compared in: per interface its
// methods, signals and properties in order, each argument as name, type and direction (an
// argument without a name is "argN" by its place, as dbus1-codegen names it), each
// property with its access and its effective change rule (its own annotation, else its
// interface's, else "true"). Other annotations are left out.
#pragma once

#include <string>

namespace codegen_test {

// The form of interface `iface` in the XML text (empty when the text has no such interface).
std::string InterfaceForm(const std::string& xml, const std::string& iface);
std::string ReadText(const std::string& path);

}  // namespace codegen_test
