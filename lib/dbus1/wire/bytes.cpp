/*
 * Gives byte ranges shared ownership of their storage, by taking over a string or by copying.
 */
#include "dbus1/wire/bytes.h"

#include <cstring>

namespace dbus1 {

Bytes::Bytes(std::string s) {
  if (s.empty()) return;
  // The string moves to its final owner before its address is taken, because moving a short string
  // can relocate its characters.
  auto owner = std::make_shared<const std::string>(std::move(s));
  data_ = owner->data();
  size_ = owner->size();
  owner_ = std::move(owner);
}

Bytes Bytes::copy(const void* data, size_t n) {
  if (n == 0) return Bytes();
  std::shared_ptr<char[]> block = std::make_shared_for_overwrite<char[]>(n);
  std::memcpy(block.get(), data, n);
  const char* p = block.get();
  return Bytes(std::shared_ptr<const void>(std::move(block), p), p, n);
}

}  // namespace dbus1
