// Byte sources and sinks for messages, in the manner of streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbus1/base/err.h"
#include "dbus1/wire/bytes.h"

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

class MemorySource;
class PieceSource;

class Source {
 public:
  virtual ~Source() = default;
  // Reads at most n bytes; returns at least one byte or an error (EOFError at the end).
  virtual Err Read(uint8_t* buf, size_t n, size_t& got) = 0;
  // A source whose bytes lie in memory, as one run or as shared pieces, says so: readers
  // that understand bytes in place (DecodeMessage) then need not copy them out.
  virtual MemorySource* asMemory() { return nullptr; }
  virtual PieceSource* asPieces() { return nullptr; }
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes all n bytes or fails.
  virtual Err Write(const uint8_t* buf, size_t n) = 0;
  // Whether the sink would rather take a message as pieces, its large byte lists apart
  // from the rest (see WritePieces), than as one run of bytes.
  virtual bool TakesPieces() const { return false; }
  // Writes the bytes of the pieces, in order, as one write. By default they are joined
  // and given to Write.
  virtual Err WritePieces(const Bytes* pieces, size_t n);
  // Writes bytes the caller no longer needs: a sink that keeps what it is given may take
  // the buffer over instead of copying it. By default the same as Write.
  virtual Err WriteOwned(std::string&& bytes) {
    return Write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
};

// Reads exactly n bytes: EOFError when the source ends before the first byte,
// UnexpectedEOFError when it ends after some.
Err ReadFull(Source& src, uint8_t* buf, size_t n);

// A source over bytes in memory (not owned).
class MemorySource : public Source {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  Err Read(uint8_t* buf, size_t n, size_t& got) override;
  MemorySource* asMemory() override { return this; }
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
  Err WritePieces(const Bytes* pieces, size_t n) override;
  // Into an empty string, the bytes are moved.
  Err WriteOwned(std::string&& bytes) override;
  std::string& buffer() { return out_; }

 private:
  std::string& out_;
};

// A sink that keeps what is written as a list of shared pieces: the pieces it is given
// (no copy), a copy of the bytes of each Write.
class PieceSink : public Sink {
 public:
  Err Write(const uint8_t* buf, size_t n) override;
  bool TakesPieces() const override { return true; }
  Err WritePieces(const Bytes* pieces, size_t n) override;
  Err WriteOwned(std::string&& bytes) override;  // kept as one piece, not copied
  const std::vector<Bytes>& pieces() const { return pieces_; }
  std::vector<Bytes> take() && { return std::move(pieces_); }
  size_t size() const { return size_; }

 private:
  std::vector<Bytes> pieces_;
  size_t size_ = 0;
};

// A source over a list of shared pieces, read as one stream. A message that lies whole in
// it is decoded in place by DecodeMessage, and its large byte lists become slices of the
// pieces (see decoder.h).
class PieceSource : public Source {
 public:
  explicit PieceSource(std::vector<Bytes> pieces) : pieces_(std::move(pieces)) {}
  // One buffer taken over as the only piece.
  explicit PieceSource(std::string bytes);
  Err Read(uint8_t* buf, size_t n, size_t& got) override;
  PieceSource* asPieces() override { return this; }
  const std::vector<Bytes>& pieces() const { return pieces_; }
  size_t consumed() const { return consumed_; }
  // Where the unread bytes start: piece index and offset in it; and how many are left.
  size_t pieceAt() const { return piece_; }
  size_t offsetAt() const { return offset_; }
  size_t unreadSize() const;
  void skip(size_t n);

 private:
  std::vector<Bytes> pieces_;
  size_t piece_ = 0;
  size_t offset_ = 0;
  size_t consumed_ = 0;
};

enum class ByteOrder : uint8_t { Little, Big };
// The order this implementation sends in: the host's.
constexpr ByteOrder nativeEndian =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ByteOrder::Little : ByteOrder::Big;

}  // namespace dbus1
