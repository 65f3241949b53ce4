/*
 * Looks up keys in annotation texts through dbus1::Field, checks the form of a whole text
 * separately, and splits a method's in and out values into name lists.
 */
#include "annotation.h"

#include "dbus1/wire/type.h"

namespace dbusutil {

std::string tagValue(std::string_view tag, std::string_view key) {
  dbus1::Field f;
  f.tag = std::string(tag);
  return f.tagValue(key);
}

bool wellFormedTag(std::string_view t) {
  while (true) {
    size_t i = t.find_first_not_of(' ');
    if (i == std::string_view::npos) return true;
    t.remove_prefix(i);
    size_t colon = t.find(':');
    // For in:"a" the colon is at 2 and the opening quote must be at 3.
    if (colon == 0 || colon == std::string_view::npos || colon + 1 >= t.size() || t[colon + 1] != '"') return false;
    if (t.substr(0, colon).find_first_of(" \"") != std::string_view::npos) return false;
    // The value ends at the next quote, with no escapes; starting at colon + 2 lets an empty value
    // pass.
    size_t end = t.find('"', colon + 2);
    if (end == std::string_view::npos) return false;
    t.remove_prefix(end + 1);
    if (!t.empty() && t[0] != ' ') return false;
  }
}

methodAnnotation parseMethodAnnotation(std::string_view tag) {
  return {strv::SplitTrimmed(tagValue(tag, "in"), ','), strv::SplitTrimmed(tagValue(tag, "out"), ',')};
}

}  // namespace dbusutil
