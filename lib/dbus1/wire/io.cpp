/*
 * Moves bytes between callers and memory, held either as one contiguous string or as a list of
 * pieces. Sources report progress through `got` and signal the end with an EOF error; ReadFull
 * loops over a source until a fixed count is met. PieceSource keeps its position as a piece index
 * plus an offset, which Read advances through skip.
 */
#include "dbus1/wire/io.h"

#include <algorithm>
#include <cstring>

#include "dbus1/base/immortal.h"

namespace dbus1 {

Err errEOF() {
  static const immortal<Err> e(Err::make<EOFError>());
  return *e;
}

Err errUnexpectedEOF() {
  static const immortal<Err> e(Err::make<UnexpectedEOFError>());
  return *e;
}

// Read may deliver less than asked, so for n = 8 reads of 5 and then 3 complete it. End of input
// before the first byte stays a plain EOF.
Err ReadFull(Source& src, uint8_t* buf, size_t n) {
  size_t have = 0;
  while (have < n) {
    size_t got = 0;
    Err e = src.Read(buf + have, n - have, got);
    have += got;
    if (e) {
      if (e.as<EOFError>() && have > 0) return errUnexpectedEOF();
      if (have >= n) return {};
      return e;
    }
  }
  return {};
}

Err MemorySource::Read(uint8_t* buf, size_t n, size_t& got) {
  got = 0;
  if (n == 0) return {};
  if (pos_ >= data_.size()) return errEOF();
  got = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, got);
  pos_ += got;
  return {};
}

// Joins the pieces so that Write gets one contiguous run in a single call.
Err Sink::WritePieces(const Bytes* pieces, size_t n) {
  std::string all;
  (void)StringSink(all).WritePieces(pieces, n);  // appending to a string cannot fail
  return Write(reinterpret_cast<const uint8_t*>(all.data()), all.size());
}

Err StringSink::WritePieces(const Bytes* pieces, size_t n) {
  size_t total = out_.size();
  for (size_t i = 0; i < n; ++i) total += pieces[i].size();
  out_.reserve(total);
  for (size_t i = 0; i < n; ++i) out_.append(pieces[i].view());
  return {};
}

Err StringSink::WriteOwned(std::string&& bytes) {
  if (out_.empty()) {
    out_ = std::move(bytes);
  } else {
    out_.append(bytes);
  }
  return {};
}

Err PieceSink::WriteOwned(std::string&& bytes) {
  if (bytes.empty()) return {};
  // Counted before the move, which may leave `bytes` empty.
  size_ += bytes.size();
  pieces_.emplace_back(std::move(bytes));
  return {};
}

Err PieceSink::Write(const uint8_t* buf, size_t n) {
  if (n == 0) return {};
  pieces_.push_back(Bytes::copy(buf, n));
  size_ += n;
  return {};
}

Err PieceSink::WritePieces(const Bytes* pieces, size_t n) {
  pieces_.reserve(pieces_.size() + n);
  for (size_t i = 0; i < n; ++i) {
    if (pieces[i].empty()) continue;
    pieces_.push_back(pieces[i]);
    size_ += pieces[i].size();
  }
  return {};
}

PieceSource::PieceSource(std::string bytes) { pieces_.emplace_back(std::move(bytes)); }

size_t PieceSource::unreadSize() const {
  size_t n = 0;
  for (size_t i = piece_; i < pieces_.size(); ++i) n += pieces_[i].size();
  // The current piece was counted whole: sizes 4 and 6 with offset_ 1 leave 10 - 1 = 9.
  return n - offset_;
}

// From offset 1 in pieces of 4 and 6, skip(5) takes 3, then 2, and stops in the second piece at
// offset 2.
void PieceSource::skip(size_t n) {
  consumed_ += n;
  while (n > 0 && piece_ < pieces_.size()) {
    const size_t k = std::min(n, pieces_[piece_].size() - offset_);
    offset_ += k;
    n -= k;
    if (offset_ == pieces_[piece_].size()) {
      ++piece_;
      offset_ = 0;
    }
  }
}

Err PieceSource::Read(uint8_t* buf, size_t n, size_t& got) {
  got = 0;
  if (n == 0) return {};
  // Passes over empty pieces; otherwise got would be 0 without an error and ReadFull would spin.
  while (piece_ < pieces_.size() && offset_ == pieces_[piece_].size()) {
    ++piece_;
    offset_ = 0;
  }
  if (piece_ == pieces_.size()) return errEOF();
  // One piece at a time, like a stream that delivers what has arrived.
  got = std::min(n, pieces_[piece_].size() - offset_);
  std::memcpy(buf, pieces_[piece_].data() + offset_, got);
  skip(got);
  return {};
}

}  // namespace dbus1
