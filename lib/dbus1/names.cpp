#include "dbus1/names.h"

#include <array>
#include <cstdint>

#include "dbus1/value.h"

namespace dbus1 {

namespace {

// isMemberChar for every byte value; a byte of a multi-byte sequence never is one.
// 1 or 0, so that runs of them can be tested with a bitwise and.
constexpr std::array<uint8_t, 256> kMemberChars = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<size_t>(c)] = isMemberChar(static_cast<char>(c)) ? 1 : 0;
  return t;
}();

unsigned memberChar(char c) { return kMemberChars[static_cast<unsigned char>(c)]; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The end of the run of member characters that starts at i: four bytes a step while four
// are left, then one at a time.
[[gnu::always_inline]] inline size_t memberRun(std::string_view s, size_t i) {
  const size_t n = s.size();
  while (n - i >= 4 && (memberChar(s[i]) & memberChar(s[i + 1]) & memberChar(s[i + 2]) & memberChar(s[i + 3]))) {
    i += 4;
  }
  while (i < n && memberChar(s[i])) ++i;
  return i;
}

}  // namespace

bool ObjectPath::IsValid() const { return isValidObjectPath(path_); }

// Elements between slashes are non-empty runs of member characters.
bool isValidObjectPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  const size_t n = p.size();
  if (n == 1) return true;
  size_t i = 1;
  for (;;) {
    const size_t end = memberRun(p, i);
    if (end == i) return false;  // an empty element, or a character outside the names
    if (end == n) return true;
    if (p[end] != '/') return false;
    i = end + 1;
    if (i == n) return false;  // a trailing slash
  }
}

// At least two elements between dots, each a non-empty run of member characters that
// does not start with a digit.
bool isValidInterface(std::string_view name) {
  const size_t n = name.size();
  if (n == 0 || n > 255) return false;
  int elements = 0;
  size_t i = 0;
  for (;;) {
    if (i == n || isDigit(name[i])) return false;
    const size_t end = memberRun(name, i);
    if (end == i) return false;
    ++elements;
    if (end == n) return elements >= 2;
    if (name[end] != '.') return false;
    i = end + 1;
  }
}

bool isValidMember(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (isDigit(name[0])) return false;
  return memberRun(name, 0) == name.size();  // '.' is not a member character
}

}  // namespace dbus1
