#include "func_name.h"

namespace zv {

std::string qualifiedFuncName(std::string_view d) {
  // The name ends at the first "(" outside template brackets, except the one of "operator()".
  size_t end = d.size();
  int depth = 0;
  for (size_t i = 0; i < d.size(); ++i) {
    char c = d[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    if (c == '(' && depth == 0) {
      std::string_view before = d.substr(0, i);
      if (before.ends_with("operator") && d.substr(i).starts_with("()")) {
        ++i;
        continue;
      }
      end = i;
      break;
    }
  }
  // It starts after the last space outside template brackets (the return type's end).
  size_t begin = 0;
  depth = 0;
  for (size_t i = end; i-- > 0;) {
    char c = d[i];
    if (c == '>') ++depth;
    if (c == '<' && depth > 0) --depth;
    if (c == ' ' && depth == 0) {
      begin = i + 1;
      break;
    }
  }
  std::string_view name = d.substr(begin, end - begin);
  if (name.starts_with("zv::")) name.remove_prefix(4);
  return std::string(name);
}

std::string shortFuncName(std::string_view description) {
  std::string q = qualifiedFuncName(description);
  size_t at = q.rfind("::");
  return at == std::string::npos ? q : q.substr(at + 2);
}

}  // namespace zv
