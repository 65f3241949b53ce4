// The simulated sensor's print: a finger id and a generation counter, and its byte form.
//
// Byte form (20 bytes, little-endian numbers):
//   0  4  magic "ZVFP"
//   4  1  format version (1)
//   5  3  zero
//   8  4  finger id
//  12  4  generation (raised by one at every template refresh)
//  16  4  FNV-1a checksum of bytes 0 to 15
// Anything else (empty, shorter, longer, another magic, a wrong checksum) is foreign.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

struct fp_print_data {
  uint32_t finger = 0;
  uint32_t generation = 0;
};

namespace zvsim {

inline constexpr std::size_t kPrintBytes = 20;

std::vector<unsigned char> encode_print(const fp_print_data& print);
std::optional<fp_print_data> decode_print(const unsigned char* bytes, std::size_t count);

}  // namespace zvsim
