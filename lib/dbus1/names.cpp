#include "dbus1/names.h"

#include "dbus1/value.h"

namespace dbus1 {

namespace {

bool allMemberChars(std::string_view s) {
  for (char c : s) {
    if (!isMemberChar(c)) return false;  // a byte of a multi-byte sequence never is
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool ObjectPath::IsValid() const { return isValidObjectPath(path_); }

bool isValidObjectPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.size() == 1) return true;
  if (p.back() == '/') return false;
  p.remove_prefix(1);
  while (true) {
    size_t slash = p.find('/');
    std::string_view elem = p.substr(0, slash);
    if (elem.empty() || !allMemberChars(elem)) return false;
    if (slash == std::string_view::npos) return true;
    p.remove_prefix(slash + 1);
  }
}

bool isValidInterface(std::string_view name) {
  if (name.empty() || name.size() > 255 || name[0] == '.') return false;
  int elements = 0;
  while (true) {
    size_t dot = name.find('.');
    std::string_view elem = name.substr(0, dot);
    if (elem.empty() || isDigit(elem[0]) || !allMemberChars(elem)) return false;
    ++elements;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return elements >= 2;
}

bool isValidMember(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (isDigit(name[0])) return false;
  return allMemberChars(name);  // '.' is not a member character
}

}  // namespace dbus1
