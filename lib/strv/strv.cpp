/*
 * Linear searches over string lists: removing repeats tests membership, which tests the index, so
 * its cost grows with the list's length times its distinct elements.
 */
#include "strv/strv.h"

#include <algorithm>

namespace strv {

int Index(const Strv& list, std::string_view s) {
  auto it = std::find(list.begin(), list.end(), s);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

bool Contains(const Strv& list, std::string_view s) { return Index(list, s) >= 0; }

Strv Uniq(const Strv& list) {
  Strv out;
  for (const auto& s : list)
    if (!Contains(out, s)) out.push_back(s);
  return out;
}

Strv SplitTrimmed(std::string_view text, char sep) {
  constexpr std::string_view blanks = " \t\n\r\v\f";
  Strv out;
  while (true) {
    size_t end = text.find(sep);
    std::string_view part = text.substr(0, end);
    size_t b = part.find_first_not_of(blanks);
    if (b != std::string_view::npos) {
      size_t e = part.find_last_not_of(blanks);
      out.emplace_back(part.substr(b, e - b + 1));
    }
    if (end == std::string_view::npos) break;
    // After a trailing separator the text left is empty; one more round finds no separator, drops
    // the empty part and ends.
    text.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace strv
