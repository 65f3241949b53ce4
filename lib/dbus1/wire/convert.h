// The value conversions Store applies when a source value's type differs from its
// destination's:
//   - a type to itself, and any type to the any-value;
//   - a declared type and its base (text and ObjectPath, uint32 and UnixFDIndex, int32 and
//     UnixFD, records with the same fields);
//   - numeric kinds to each other: integers keep the low bits of the target width
//     (signedness reinterpreted), floats truncate toward zero and saturate at the target's
//     range (NaN gives 0), integers and floats round to the nearest float of the target;
//   - an integer to text: the UTF-8 of that code point, U+FFFD for a value that is none;
//   - text to a list of uint8 (its bytes) or of int32 (its code points, U+FFFD for each
//     byte that is not valid UTF-8).
// Nothing else converts: no booleans, no text to number, no list to text.
#pragma once

#include <optional>

#include "dbus1/wire/type.h"
#include "dbus1/wire/value.h"

namespace dbus1 {

// Whether a value of type `from` converts to type `to`.
bool convertsTo(const Type* from, const Type* to);

// The value `v` of type `from` converted to `to`, or nullopt when `from` does not convert.
// For `to` the any-value the result is `v` itself.
std::optional<Value> convertValue(const Type* from, const Value& v, const Type* to);

}  // namespace dbus1
