// Double-quoted text with backslash escapes, as error messages and the variant text form
// show texts: printable characters stay, `\a` `\b` `\f` `\n` `\r` `\t` `\v` for those controls,
// `\xNN` for other control bytes and invalid UTF-8, `\uNNNN` or `\UNNNNNNNN` for other
// unprintables.
#pragma once

#include <string>
#include <string_view>

namespace dbus1 {

std::string quote(std::string_view text);

// Decodes one UTF-8 sequence at the front of `s`. Returns the code point and sets `len`
// to the bytes used; an invalid sequence gives -1 with len 1.
int32_t decodeRune(std::string_view s, size_t& len);

}  // namespace dbus1
