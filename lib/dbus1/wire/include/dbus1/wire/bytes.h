// An immutable run of bytes with shared ownership: the payload of byte lists, and the
// pieces a message is written as and read from.
//
// A `Bytes` is an owner (anything kept alive by a shared_ptr) plus a pointer and a size
// into memory that owner keeps. Copies share the owner; nobody writes to the bytes once a
// `Bytes` refers to them, so a slice of a received message, of another value's bytes or of
// an encoded message stays valid and unchanged for as long as any copy exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace dbus1 {

// Byte lists of at least this many bytes are shared rather than copied where that is
// possible: written as pieces of their own, read as slices of the pieces they arrive in.
inline constexpr size_t kSharedBytesMin = 1024;

class Bytes {
 public:
  Bytes() = default;
  // Takes the text's buffer over (no copy).
  explicit Bytes(std::string s);
  // A copy of the bytes in a block of its own.
  static Bytes copy(const void* data, size_t n);
  static Bytes copy(std::string_view s) { return copy(s.data(), s.size()); }
  // `n` bytes at `data`, kept alive by `owner` (which must keep them unchanged).
  Bytes(std::shared_ptr<const void> owner, const char* data, size_t n)
      : owner_(std::move(owner)), data_(n ? data : nullptr), size_(n) {}

  const char* data() const { return data_; }
  const uint8_t* udata() const { return reinterpret_cast<const uint8_t*>(data_); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }
  // Bytes [pos, pos + n) of these, sharing their owner.
  Bytes slice(size_t pos, size_t n) const { return Bytes(owner_, data_ + pos, n); }
  const std::shared_ptr<const void>& owner() const { return owner_; }

  bool operator==(const Bytes& o) const { return view() == o.view(); }

 private:
  std::shared_ptr<const void> owner_;
  const char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace dbus1
