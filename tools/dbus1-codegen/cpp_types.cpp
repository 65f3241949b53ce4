/*
 * Turns a D-Bus signature into the text of a C++ type by recursive descent, and picks how a
 * parameter of that type is passed.
 */
#include "cpp_types.h"

#include <fmt/format.h>

namespace codegen {

namespace {

// Reads one complete type and leaves `pos` just after it, which lets containers call it in turn
// for their parts. "a{sv}" reads 's' as the key and 'v' as the value, then steps over '}'. The
// signature must already be valid, since bounds are not checked here.
std::string typeAt(const std::string& s, size_t& pos) {
  char c = s[pos++];
  switch (c) {
    case 'y': return "::std::uint8_t";
    case 'b': return "bool";
    case 'n': return "::std::int16_t";
    case 'q': return "::std::uint16_t";
    case 'i': return "::std::int32_t";
    case 'u': return "::std::uint32_t";
    case 'x': return "::std::int64_t";
    case 't': return "::std::uint64_t";
    case 'd': return "double";
    case 's': return "::std::string";
    case 'o': return "::dbus1::ObjectPath";
    case 'g': return "::dbus1::Signature";
    case 'h': return "::dbus1::UniqueFD";
    case 'v': return "::dbus1::Variant";
    case 'a':
      if (s[pos] == '{') {
        ++pos;
        std::string k = typeAt(s, pos);
        std::string v = typeAt(s, pos);
        ++pos;  // '}'
        return fmt::format("::std::map<{}, {}>", k, v);
      }
      return fmt::format("::std::vector<{}>", typeAt(s, pos));
    case '(': {
      std::string out = "::std::tuple<";
      bool first = true;
      while (s[pos] != ')') {
        if (!first) out += ", ";
        out += typeAt(s, pos);
        first = false;
      }
      ++pos;  // ')'
      return out + ">";
    }
  }
  return "void";  // not reached: the signature was checked when it was read
}

}  // namespace

std::string CppType(const std::string& sig) {
  size_t pos = 0;
  return typeAt(sig, pos);
}

std::string CppParam(const std::string& sig) {
  static const std::string numbers = "ybnqiuxtd";
  // The size test matters: "y" goes by value, while "ay" is a vector and goes by reference.
  if (sig.size() == 1 && numbers.find(sig[0]) != std::string::npos) return CppType(sig);
  return "const " + CppType(sig) + "&";
}

}  // namespace codegen
