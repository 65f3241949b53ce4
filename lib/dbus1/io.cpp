/*
 * Fills buffers from sources that may return short reads, and serves reads from memory by copying
 * and advancing a position.
 */
#include "dbus1/io.h"

#include <cstring>

namespace dbus1 {

Err errEOF() {
  static const Err e = Err::make<EOFError>();
  return e;
}

Err errUnexpectedEOF() {
  static const Err e = Err::make<UnexpectedEOFError>();
  return e;
}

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
  // Tested before the end of data, so a request for 0 bytes succeeds even when everything has been
  // read.
  if (n == 0) return {};
  if (pos_ >= data_.size()) return errEOF();
  got = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, got);
  pos_ += got;
  return {};
}

}  // namespace dbus1
