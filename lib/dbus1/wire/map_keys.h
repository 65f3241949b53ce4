// Repeated keys among map entries, as decoded dictionaries and stored maps treat them.
#pragma once

#include "dbus1/wire/value.h"

namespace dbus1 {

// Gives every repeated key the value of its last occurrence, at the place of its first
// one, and drops the later occurrences. Keys are equal as Value's == says (a NaN equals
// nothing, -0 equals +0). O(n) when the keys come in ascending order (as a sender's
// sorted map gives them), O(n log n) otherwise.
void mergeDuplicateKeys(Value::Entries& entries);

}  // namespace dbus1
