// Helpers for lists of strings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace strv {

using Strv = std::vector<std::string>;

// The index of the first element equal to `s`, or -1.
int Index(const Strv& list, std::string_view s);
bool Contains(const Strv& list, std::string_view s);
// The list without repeated elements; the first of each stays, in order.
Strv Uniq(const Strv& list);
// Splits at every `sep`, trims blanks (space, tab, newline) around each part and drops
// the parts that are then empty: " a, b ,," gives {"a", "b"}.
Strv SplitTrimmed(std::string_view text, char sep);

}  // namespace strv
