// Reading the header-field array of a message before the rest of it.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "dbus1/err.h"
#include "dbus1/io.h"

namespace dbus1 {

// `fields` holds the header array's length word followed by the array and its padding,
// starting at message position 12. Returns the descriptor count the message announces:
// the last FieldUnixFDs entry when it holds an unsigned 32-bit value, else 0. Decoding
// errors come back unchanged.
std::pair<uint32_t, Err> announcedUnixFDs(std::string_view fields, ByteOrder order);

}  // namespace dbus1
