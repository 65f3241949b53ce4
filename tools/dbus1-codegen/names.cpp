/*
 * Makes C++ identifiers out of names from the XML and detects when two of them collide. Identifier
 * replaces unusable characters and then passes the result to Escape, which deals with reserved
 * words. Scope remembers who introduced each identifier, so a clash can name both sides.
 */
#include "names.h"

#include <fmt/format.h>

namespace codegen {

namespace {

const std::set<std::string>& keywords() {
  static const std::set<std::string> k{
      "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break", "case", "catch",
      "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept", "const", "consteval", "constexpr",
      "constinit", "const_cast", "continue", "co_await", "co_return", "co_yield", "decltype", "default", "delete",
      "do", "double", "dynamic_cast", "else", "enum", "explicit", "export", "extern", "false", "float", "for",
      "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
      "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register", "reinterpret_cast",
      "requires", "return", "short", "signed", "sizeof", "static", "static_assert", "static_cast", "struct",
      "switch", "template", "this", "thread_local", "throw", "true", "try", "typedef", "typeid", "typename",
      "union", "unsigned", "using", "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq",
      // Not keywords, but a name the generated code or the headers it includes must see
      // as the macro or identifier they are.
      "final", "override", "import", "module", "assert", "errno", "NULL", "EOF", "unix", "linux", "major", "minor"};
  return k;
}

}  // namespace

std::string Escape(const std::string& name, const std::set<std::string>& taken) {
  bool reserved = name.find("__") != std::string::npos ||
                  (name.size() >= 2 && name[0] == '_' && name[1] >= 'A' && name[1] <= 'Z');
  // One '_' is added however many of the reasons apply: with "Frob" in `taken`, "Frob" becomes
  // "Frob_".
  if (reserved || keywords().count(name) || taken.count(name)) return name + "_";
  return name;
}

// Escaping comes last so that it sees the final spelling. "a.b-1" becomes "a_b_1", and "2x"
// becomes "_2x". Text that comes back unchanged was already usable, which is how the namespace
// option is checked.
std::string Identifier(const std::string& text) {
  std::string out;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    out += ok ? c : '_';
  }
  // Empty text becomes "_", so the result is never empty.
  if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out = "_" + out;
  return Escape(out);
}

bool Scope::Add(const std::string& id, const std::string& origin) {
  // emplace leaves an existing entry alone, so `it` still gives the first origin for the message.
  // Adding the same identifier twice fails even when the origin is the same, and only the first
  // clash is kept as the error.
  auto [it, fresh] = ids_.emplace(id, origin);
  if (fresh) return true;
  if (error_.empty())
    error_ = fmt::format("{}: {} and {} both become \"{}\"", what_, it->second, origin, id);
  return false;
}

}  // namespace codegen
