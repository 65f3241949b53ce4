// The wire encoder: program values to D-Bus marshalled bytes.
//
// An encoder appends to a byte buffer in one byte order. Its position `pos` counts the
// bytes it has written plus the offset it was created at, and every alignment is computed
// from `pos`, so an encoder made at offset N lays out its output as if it started N bytes
// into a message.
//
// An encoder told to collect pieces (collectPieces) leaves the bytes of byte lists of at
// least kSharedBytesMin bytes out of the buffer and notes where they belong instead; the
// output is then the buffer with each noted byte list inserted at its place.
//
// Values are written by the type of the slot that holds them: a value's own type at the
// top level, the element type inside a list, the key and value types inside a map, the
// field types inside a record. A slot declared as an any-value writes its value as a
// variant of the value's own type.
//
// An encoder told to check outgoing values (checkOutgoing) applies the rules a message
// must meet to leave the process (wire_rules.h) as it writes: texts are valid UTF-8
// without zero bytes, object paths and signatures valid, every variant's signature that
// of its value, an array at most 64 MiB, a descriptor index below the message's count.
// A value that breaks one raises InvalidMessageError (message.h). Without it, texts and
// the rest go out as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dbus1/base/err.h"
#include "dbus1/wire/bridge.h"
#include "dbus1/wire/io.h"
#include "dbus1/wire/value.h"
#include "dbus1/wire/wire.h"

namespace dbus1 {

class encoder {
 public:
  // Appends to `out`, whose existing content is left alone; the first byte appended lies
  // at message position `offset`.
  encoder(std::string& out, ByteOrder order, int64_t offset = 0);

  // Encodes the values one after another, each at container depth 0. Returns the first
  // failure (FormatError, InvalidTypeError or another error); bytes written before it
  // stay in the buffer.
  template <class... T>
  Err Encode(const T&... values) {
    return guard([&] { (encodeTop(values), ...); });
  }
  Err EncodeValues(const Value* values, size_t n);
  Err EncodeValues(const Value::List& values) { return EncodeValues(values.data(), values.size()); }
  // A message body: the values, which must make up `signature` exactly. Checking, a
  // value's fault is reported with its place ("body value 2: ...").
  Err EncodeBody(const Value::List& values, std::string_view signature);

  // From now on values are checked as they are written (above); `fds` descriptors go with
  // the message.
  void checkOutgoing(uint32_t fds) {
    checked_ = true;
    fds_ = fds;
  }

  // Writes zero bytes until pos is a multiple of n.
  void align(int n) {
    if (const int pad = padding(0, n)) out_.append(static_cast<size_t>(pad), '\0');
  }
  // The bytes needed to bring pos + offset to a multiple of algn.
  int padding(int64_t offset, int algn) const {
    int64_t r = (pos() + offset) % algn;
    return r ? static_cast<int>(algn - r) : 0;
  }
  int64_t pos() const { return offset_ + static_cast<int64_t>(out_.size() - start_ + apart_); }

  // A byte list left out of the buffer: its bytes belong before buffer byte `at`.
  struct Apart {
    size_t at;
    Bytes bytes;
  };
  // From now on, large byte lists go to `out` instead of the buffer.
  void collectPieces(std::vector<Apart>* out) { pieces_ = out; }
  // The bytes of the byte lists left out so far.
  size_t bytesApart() const { return apart_; }
  ByteOrder order() const { return order_; }

  // ---- Laying out a fixed structure by hand (message headers). Run calls f(Steps&);
  // the first step that fails ends f, and Run returns its error. The steps are reachable
  // only through Run.
  class Steps;
  template <class F>
  Err Run(F&& f);
  // Where an array's length word lies and where its elements start (Steps::beginArray).
  struct ArrayMark {
    size_t lengthAt;  // in the buffer
    int64_t start;    // a position
  };

 private:
  // Runs f, returning the Err it throws. A payload that does not fit its type (a Value
  // built by hand with the wrong alternative) is reported, not thrown on.
  template <class F>
  Err guard(F&& f);

  // The steps (they throw Err).
  // Encodes one value held in a slot of the given type at the given depth.
  void encode(const Value& v, const Type* slot, int depth);
  void encodeVariant(const Variant& v, int depth);
  void putByte(uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void putBytes(const char* p, size_t n) { out_.append(p, n); }
  void putUint32(uint32_t x) { put(x); }
  // A text: aligned length word, the bytes, a zero byte.
  void putText(std::string_view s);
  // A signature: length byte, the bytes, a zero byte.
  void putSignature(std::string_view sig);
  // An array: beginArray writes the aligned length word and the padding before the first
  // element; endArray fills in the length of everything appended since.
  ArrayMark beginArray(int elemAlign);
  void endArray(const ArrayMark& m);

  template <class T>
  void encodeTop(const T& x) {
    if constexpr (std::is_same_v<T, Value>) {
      encodeOwn(x, 0);
    } else {
      encodeOwn(toValue(x), 0);
    }
  }
  void encodeOwn(const Value& v, int depth);  // by the value's own type
  void encodeArray(const Value& v, const Type* t, int depth);
  void encodeMap(const Value& v, const Type* t, int depth);
  void encodeRecord(const Value& v, const Type* t, int depth);
  void encodeAsVariant(const std::string& sig, const Value& v, int depth);
  // Checking: a text or object path, a signature value, a variant's content type.
  void checkText(const std::string& s, const Type* t) const;
  void checkSignature(std::string_view sig) const;
  void checkContent(const Type* t) const;
  template <class U>
  void put(U x) {
    align(sizeof(U));
    if (swap_) x = byteSwap(x);
    char buf[sizeof(U)];
    __builtin_memcpy(buf, &x, sizeof(U));
    out_.append(buf, sizeof(U));
  }

  std::string& out_;
  size_t start_;
  std::vector<Apart>* pieces_ = nullptr;
  size_t apart_ = 0;
  int64_t offset_;
  ByteOrder order_;
  bool swap_;
  bool checked_ = false;
  uint32_t fds_ = 0;
};

inline encoder newEncoder(std::string& out, ByteOrder order) { return encoder(out, order, 0); }
inline encoder newEncoderAtOffset(std::string& out, int64_t offset, ByteOrder order) {
  return encoder(out, order, offset);
}

// The steps of encoder::Run: each is the encoder's own (see the private part above).
class encoder::Steps {
 public:
  void align(int n) { e_.align(n); }
  void encode(const Value& v, const Type* slot, int depth) { e_.encode(v, slot, depth); }
  void encodeVariant(const Variant& v, int depth) { e_.encodeVariant(v, depth); }
  void putByte(uint8_t b) { e_.putByte(b); }
  void putBytes(const char* p, size_t n) { e_.putBytes(p, n); }
  void putUint32(uint32_t x) { e_.putUint32(x); }
  void putText(std::string_view s) { e_.putText(s); }
  void putSignature(std::string_view sig) { e_.putSignature(sig); }
  ArrayMark beginArray(int elemAlign) { return e_.beginArray(elemAlign); }
  void endArray(const ArrayMark& m) { e_.endArray(m); }

 private:
  friend class encoder;
  explicit Steps(encoder& e) : e_(e) {}
  encoder& e_;
};

template <class F>
Err encoder::Run(F&& f) {
  return guard([&] {
    Steps steps(*this);
    f(steps);
  });
}

template <class F>
Err encoder::guard(F&& f) {
  try {
    f();
  } catch (const Err& e) {
    return e;
  } catch (const std::bad_variant_access&) {
    return Err::plain("dbus: value payload does not match its type");
  }
  return {};
}

}  // namespace dbus1
