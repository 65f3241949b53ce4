// What a message must be before it leaves the process: the rules of the D-Bus message
// format that a bus daemon enforces on every message it receives (and closes the
// connection of a sender that breaks them). The decoder does not apply them: what is
// received is taken with the tolerances of the codec.
//
// Each check returns null when the input is fine, else a short fixed text saying what is
// wrong (it never quotes the input, so it is always valid UTF-8 itself).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dbus1 {

// Containers of one kind nested in one signature, at most.
constexpr int kMaxWireNesting = 32;
// The byte length of one array on the wire, at most (64 MiB).
constexpr uint64_t kMaxArrayBytes = uint64_t{1} << 26;

// A text ("s", and every text header field): valid UTF-8 with no zero byte.
// "text is not valid UTF-8", "text contains a zero byte".
const char* textProblem(std::string_view s);
// Valid UTF-8 (a zero byte is a valid character here).
bool isValidUtf8(std::string_view s);

// A signature on the wire (a body's signature, a "g" value, a variant's type): at most
// 255 bytes of complete types, no empty structure, dictionary entries only as array
// elements with a basic key and one value, no more than 32 arrays in a row, no more than
// 32 structures or 32 dictionary entries nested in each other.
const char* signatureProblem(std::string_view sig);
// The same for a signature that must hold exactly one complete type (a variant's).
const char* singleTypeProblem(std::string_view sig);

}  // namespace dbus1
