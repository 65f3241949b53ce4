#include "dbus1/names.h"

#include <array>

#include "dbus1/value.h"

namespace dbus1 {

namespace {

// isMemberChar for every byte value; a byte of a multi-byte sequence never is one.
constexpr std::array<bool, 256> kMemberChars = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<size_t>(c)] = isMemberChar(static_cast<char>(c));
  return t;
}();

bool memberChar(char c) { return kMemberChars[static_cast<unsigned char>(c)]; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool ObjectPath::IsValid() const { return isValidObjectPath(path_); }

// One pass: elements between slashes are non-empty runs of member characters.
bool isValidObjectPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.size() == 1) return true;
  if (p.back() == '/') return false;
  bool afterSlash = true;
  for (size_t i = 1; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '/') {
      if (afterSlash) return false;
      afterSlash = true;
    } else if (!memberChar(c)) {
      return false;
    } else {
      afterSlash = false;
    }
  }
  return true;
}

// One pass: at least two elements between dots, each a non-empty run of member
// characters that does not start with a digit.
bool isValidInterface(std::string_view name) {
  if (name.empty() || name.size() > 255 || name[0] == '.') return false;
  int elements = 1;
  bool atStart = true;
  for (const char c : name) {
    if (c == '.') {
      if (atStart) return false;
      ++elements;
      atStart = true;
    } else {
      if (!memberChar(c) || (atStart && isDigit(c))) return false;
      atStart = false;
    }
  }
  return !atStart && elements >= 2;
}

bool isValidMember(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (isDigit(name[0])) return false;
  for (const char c : name) {
    if (!memberChar(c)) return false;  // '.' is not a member character
  }
  return true;
}

}  // namespace dbus1
