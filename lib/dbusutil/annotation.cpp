#include "annotation.h"

#include "dbus1/wire/type.h"

namespace dbusutil {

std::string tagValue(std::string_view tag, std::string_view key) {
  dbus1::Field f;
  f.tag = std::string(tag);
  return f.tagValue(key);
}

methodAnnotation parseMethodAnnotation(std::string_view tag) {
  return {strv::SplitTrimmed(tagValue(tag, "in"), ','), strv::SplitTrimmed(tagValue(tag, "out"), ',')};
}

}  // namespace dbusutil
