// Byte sources and sinks for messages, in the manner of streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dbus1/err.h"

namespace dbus1 {

// End of input before any byte ("EOF") and in the middle of an item ("unexpected EOF").
class EOFError : public ErrorInfo {
 public:
  std::string message() const override { return "EOF"; }
};
class UnexpectedEOFError : public ErrorInfo {
 public:
  std::string message() const override { return "unexpected EOF"; }
};
Err errEOF();
Err errUnexpectedEOF();

class Source {
 public:
  virtual ~Source() = default;
  // Reads at most n bytes; returns at least one byte or an error (EOFError at the end).
  virtual Err Read(uint8_t* buf, size_t n, size_t& got) = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes all n bytes or fails.
  virtual Err Write(const uint8_t* buf, size_t n) = 0;
};

// Reads exactly n bytes: EOFError when the source ends before the first byte,
// UnexpectedEOFError when it ends after some.
Err ReadFull(Source& src, uint8_t* buf, size_t n);

// A source over bytes in memory (not owned).
class MemorySource : public Source {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  Err Read(uint8_t* buf, size_t n, size_t& got) override;
  size_t consumed() const { return pos_; }
  // The bytes not read yet, and moving past n of them (at most unread().size()): readers
  // that understand the bytes in place use these instead of copying them out.
  std::string_view unread() const { return data_.substr(pos_); }
  void skip(size_t n) { pos_ += n; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// A sink that appends to a string.
class StringSink : public Sink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  Err Write(const uint8_t* buf, size_t n) override {
    out_.append(reinterpret_cast<const char*>(buf), n);
    return {};
  }

 private:
  std::string& out_;
};

enum class ByteOrder : uint8_t { Little, Big };
// The order this implementation sends in: the host's.
constexpr ByteOrder nativeEndian =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ByteOrder::Little : ByteOrder::Big;

}  // namespace dbus1
