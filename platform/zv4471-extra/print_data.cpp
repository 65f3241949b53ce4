/*
 * Turns a print record into its byte form and back. Encoding starts from a zeroed buffer, so the
 * reserved bytes need no writes; decoding yields a record only after each check has passed.
 */
#include "print_data.h"

#include <cstring>

namespace zvsim {
namespace {

constexpr unsigned char kMagic[4] = {'Z', 'V', 'F', 'P'};
constexpr unsigned char kVersion = 1;

uint32_t fnv1a(const unsigned char* p, std::size_t n) {
  uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 16777619u;
  }
  return h;
}

void put32(unsigned char* p, uint32_t v) {
  // Shifting fixes the byte order whatever the host uses: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t get32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

std::vector<unsigned char> encode_print(const fp_print_data& print) {
  std::vector<unsigned char> out(kPrintBytes, 0);
  std::memcpy(out.data(), kMagic, 4);
  out[4] = kVersion;
  put32(&out[8], print.finger);
  put32(&out[12], print.generation);
  // Must come last, because the checksum covers the sixteen bytes written above.
  put32(&out[16], fnv1a(out.data(), 16));
  return out;
}

std::optional<fp_print_data> decode_print(const unsigned char* bytes, std::size_t count) {
  // The length check comes first, since the later checks read at fixed offsets.
  if (bytes == nullptr || count != kPrintBytes) return std::nullopt;
  if (std::memcmp(bytes, kMagic, 4) != 0 || bytes[4] != kVersion) return std::nullopt;
  if (bytes[5] != 0 || bytes[6] != 0 || bytes[7] != 0) return std::nullopt;
  if (get32(bytes + 16) != fnv1a(bytes, 16)) return std::nullopt;
  return fp_print_data{get32(bytes + 8), get32(bytes + 12)};
}

}  // namespace zvsim
