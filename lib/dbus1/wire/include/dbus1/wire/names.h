// The D-Bus name rules for interface, error, member and bus names (object paths:
// ObjectPath::IsValid).
#pragma once

#include <string_view>

namespace dbus1 {

// An ASCII letter, an ASCII digit or '_'.
constexpr bool isMemberChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool isValidObjectPath(std::string_view path);  // the rule of ObjectPath::IsValid
bool isValidInterface(std::string_view name);  // also the rule for error names
bool isValidMember(std::string_view name);
// A unique name (":" then elements that may start with a digit) or a well-known name
// (elements that may not): at least two elements between dots, each a non-empty run of
// ASCII letters, digits, '_' and '-'; at most 255 bytes.
bool isValidBusName(std::string_view name);

}  // namespace dbus1
