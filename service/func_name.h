// Names of the running function, taken from the compiler's description of the call site.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace zv {

// The qualified name in a compiler's function description, without return type,
// parameters and this program's own namespace:
//   "dbus1::Err zv::Demo::Claim(const std::string&, bool)"  ->  "Demo::Claim"
//   "zv::Demo::Enroll(...)::<lambda()>"                     ->  "Demo::Enroll"
std::string qualifiedFuncName(std::string_view description);

// The last part of the qualified name: "Demo::Claim" -> "Claim".
std::string shortFuncName(std::string_view description);

// The qualified name of the function that calls it (for a method: type and name).
inline std::string runFuncName(std::source_location where = std::source_location::current()) {
  return qualifiedFuncName(where.function_name());
}

}  // namespace zv
