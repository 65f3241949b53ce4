// Hexadecimal text for message bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zvbus {

std::string toHex(std::string_view bytes);
// Reads hex digits, ignoring white space; nullopt on any other character or an odd count.
std::optional<std::string> fromHex(std::string_view text);

}  // namespace zvbus
