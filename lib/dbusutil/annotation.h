// Annotation texts: key:"value" pairs separated by blanks.
#pragma once

#include <string>
#include <string_view>

#include "strv/strv.h"

namespace dbusutil {

// The value of `key`, or "" when the key is absent.
std::string tagValue(std::string_view tag, std::string_view key);
// Whether the whole text is key:"value" pairs separated by blanks (the reading of tagValue
// stops at the first piece of another form, so what follows it would be lost).
bool wellFormedTag(std::string_view tag);

// A method's annotation: the names of its bus arguments and of its results.
struct methodAnnotation {
  strv::Strv In;
  strv::Strv Out;
};
// in:"a, b" out:"c": names separated by ",", trimmed, empty ones dropped.
methodAnnotation parseMethodAnnotation(std::string_view tag);

}  // namespace dbusutil
