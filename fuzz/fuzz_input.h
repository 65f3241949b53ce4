// The input layout of the fuzz targets that decode against a signature of their own:
//
//   byte 0      bit 0: big-endian; bits 1-3: the position of the first data byte (0-7)
//   byte 1      the signature length L
//   L bytes     the signature (fewer when the input ends)
//   the rest    the data to decode
//
// joinInput lays out an input in the same form (for the seed corpus).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dbus1/wire/io.h"

namespace zvfuzz {

struct SplitInput {
  dbus1::ByteOrder order = dbus1::ByteOrder::Little;
  int64_t pos = 0;
  std::string_view sig;
  std::string_view data;
};

inline SplitInput splitInput(const uint8_t* bytes, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(bytes), size);
  SplitInput out;
  if (in.size() < 2) return out;
  const uint8_t mode = static_cast<uint8_t>(in[0]);
  out.order = (mode & 1) ? dbus1::ByteOrder::Big : dbus1::ByteOrder::Little;
  out.pos = (mode >> 1) & 7;
  const size_t len = static_cast<uint8_t>(in[1]);
  in.remove_prefix(2);
  out.sig = in.substr(0, len);
  in.remove_prefix(out.sig.size());
  out.data = in;
  return out;
}

inline std::string joinInput(dbus1::ByteOrder order, int pos, std::string_view sig, std::string_view data) {
  std::string out;
  out += static_cast<char>((order == dbus1::ByteOrder::Big ? 1 : 0) | ((pos & 7) << 1));
  out += static_cast<char>(sig.size());
  out.append(sig.substr(0, 255));
  out.append(data);
  return out;
}

}  // namespace zvfuzz
