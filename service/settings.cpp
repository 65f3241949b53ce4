#include "settings.h"

#include <cstdlib>

#include "dbus1/base/immortal.h"

namespace zv {

const std::string& ostype() {
  static const dbus1::immortal<std::string> value([] {
    const char* v = std::getenv("GOOS");
    return std::string(v != nullptr ? v : "");
  }());
  return *value;
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  // Collapse runs of "/" and drop a trailing one (but keep a lone root).
  std::string clean;
  for (char c : out) {
    if (c == '/' && !clean.empty() && clean.back() == '/') continue;
    clean += c;
  }
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

}  // namespace zv
