// The D-Bus name rules for interface, error, member and bus names (object paths:
// ObjectPath::IsValid).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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

// The same rules one byte at a time, usable when compiling (name_types.h checks literals
// with them); the functions above take these for short names and go 16 bytes at a time
// beyond.
namespace names_rules {

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// isMemberChar for every byte value (1 or 0, so that runs can be tested with a bitwise
// and); a byte of a multi-byte sequence never is one.
inline constexpr std::array<uint8_t, 256> kMemberChars = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<size_t>(c)] = isMemberChar(static_cast<char>(c)) ? 1 : 0;
  return t;
}();
constexpr unsigned memberChar(char c) { return kMemberChars[static_cast<unsigned char>(c)]; }

// The end of the run of member characters (and '-' with `dash`) that starts at i: four
// bytes a step while four are left, then one at a time.
constexpr size_t memberRun(std::string_view s, size_t i, bool dash = false) {
  const size_t n = s.size();
  if (!dash) {
    while (n - i >= 4 && (memberChar(s[i]) & memberChar(s[i + 1]) & memberChar(s[i + 2]) & memberChar(s[i + 3])))
      i += 4;
  }
  while (i < n && (memberChar(s[i]) || (dash && s[i] == '-'))) ++i;
  return i;
}

// Elements of member characters (and '-' with `dash`) separated by `sep`: none empty, at
// least `minElements` of them, with `digitFirst` an element may start with a digit.
constexpr bool elements(std::string_view s, char sep, int minElements, bool digitFirst, bool dash = false) {
  int count = 0;
  size_t i = 0;
  for (;;) {
    if (i == s.size() || (!digitFirst && isDigit(s[i]))) return false;
    const size_t end = memberRun(s, i, dash);
    if (end == i) return false;
    ++count;
    if (end == s.size()) return count >= minElements;
    if (s[end] != sep) return false;
    i = end + 1;
  }
}
constexpr bool interface(std::string_view name) {
  return !name.empty() && name.size() <= 255 && elements(name, '.', 2, false);
}
constexpr bool member(std::string_view name) {
  return !name.empty() && name.size() <= 255 && !isDigit(name[0]) && memberRun(name, 0) == name.size();
}
constexpr bool busName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (name[0] == ':') return elements(name.substr(1), '.', 2, true, true);
  return elements(name, '.', 2, false, true);
}
constexpr bool objectPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  return path.size() == 1 || elements(path.substr(1), '/', 1, true);
}

}  // namespace names_rules

}  // namespace dbus1
