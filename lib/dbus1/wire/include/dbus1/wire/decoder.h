// The wire decoder: D-Bus marshalled bytes to values of the decoder's own types.
//
// A decoder reads from bytes in memory, in one byte order: one run it does not own, or a
// range of shared pieces (a message written as pieces, a buffer of its own). Its position
// `pos` is counted from the start of the message: the creator gives the position of the
// first input byte. Values come out as the types `typeFor` names: structures as lists of
// any-values, dictionaries as maps, variants as `Variant`, "ay" as a packed byte list.
// Reading from pieces, a byte list of at least kSharedBytesMin bytes that lies in one
// piece and is not tiny next to it becomes a slice of that piece (no copy); every other
// byte list is copied.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbus1/base/err.h"
#include "dbus1/wire/io.h"
#include "dbus1/wire/value.h"
#include "dbus1/wire/wire.h"

namespace dbus1 {

class decoder {
 public:
  // Reads `in` (not owned), whose first byte lies at message position `pos`.
  decoder(std::string_view in, ByteOrder order, int64_t pos = 0);
  // Reads `len` bytes of the pieces, starting `skip` bytes into them (the pieces must
  // hold that many; they are not owned, the bytes they refer to are shared).
  decoder(const Bytes* pieces, size_t count, size_t skip, size_t len, ByteOrder order, int64_t pos = 0);

  // Decodes one value for each complete type of the signature, each at depth 0. The end
  // of the input inside a value is FormatError "unexpected EOF"; other failures come
  // back unchanged. On failure no values are returned.
  [[nodiscard]] std::pair<Value::List, Err> Decode(std::string_view signature);

  int64_t pos() const { return base_ + static_cast<int64_t>(i_); }
  size_t consumed() const { return static_cast<size_t>(pos() - start_); }
  ByteOrder order() const { return order_; }

  // ---- Reading a fixed structure by hand (message headers). Run calls f(Steps&); the
  // first step that fails ends f, and Run returns its error. The steps are reachable only
  // through Run.
  class Steps;
  template <class F>
  Err Run(F&& f);

 private:
  // Runs f, returning the Err it throws.
  template <class F>
  Err guard(F&& f) {
    try {
      f();
    } catch (const Err& e) {
      return e;
    }
    return {};
  }

  // The steps (they throw Err).
  // Reads and discards bytes until pos is a multiple of n; the bytes are not examined.
  void align(int n) {
    int64_t r = pos() % n;
    if (r) skip(static_cast<size_t>(n - r));
  }
  uint8_t readByte() { return static_cast<uint8_t>(*take(1)); }
  uint32_t readUint32() { return get<uint32_t>(); }
  // A text (length word, bytes, zero byte) and a signature (length byte, bytes, zero byte),
  // as views of the input: valid while the input is.
  std::string_view readText();
  std::string_view readSignatureText();
  // When the variant ahead has the one-character signature `code`, moves past that
  // signature (to the value) and returns true; else reads nothing.
  bool skipSingleSignature(char code) {
    if (in_.size() - i_ < 3 || in_[i_] != 1 || in_[i_ + 1] != code) return false;
    i_ += 3;
    return true;
  }
  Variant decodeVariant(int depth);

  // One type of a compiled signature. A container's parts follow it directly (pre-order):
  // an array's element, a dictionary's key and value, a structure's fields in order.
  struct Node {
    char code;         // the type code; 'e' for a dictionary "a{..}"
    uint8_t align;     // alignment of the decoded type
    bool empty;        // occupies no bytes on the wire
    uint32_t size;     // nodes in this subtree, itself included
    uint32_t minSize;  // fewest bytes one value takes (without padding)
    uint32_t fields;   // structure: number of fields
    const Type* type;  // the decoded type
  };

  uint32_t compile(std::string_view& text);  // one complete, already valid type
  uint32_t compileVariantSignature(std::string_view text);
  // A variant's signature and value.
  void decodeVariantParts(int depth, Signature& sig, Value& v);
  // The type of the variant ahead when its signature is one single-character code lying
  // in the current run; else null.
  const Type* singleTypeAhead() const;
  Value decodeValue(uint32_t node, int depth);
  // A value of a single-character type (`t` is sigToType(code)), aligned first.
  Value decodeSingle(char code, const Type* t, int depth);
  Value decodeArray(const Node& nd, uint32_t node, int depth);
  Value decodeDict(const Node& nd, uint32_t node, int depth);
  Value decodeStruct(const Node& nd, uint32_t node, int depth);

  // The next n bytes, in one run, and moving past them: where they lie when the current
  // run holds them, else gathered into scratch_ (valid until the next gathering).
  const char* take(size_t n) {
    if (in_.size() - i_ >= n) {
      const char* p = in_.data() + i_;
      i_ += n;
      return p;
    }
    return takeAcross(n);
  }
  const char* takeAcross(size_t n);
  // The next n bytes as a byte list (see the top of this file).
  Bytes takeBytes(size_t n);
  void skip(size_t n) {
    if (in_.size() - i_ >= n) {
      i_ += n;
    } else {
      takeAcross(n);
    }
  }
  // Moves to the next non-empty piece.
  void nextRun();
  size_t remaining() const { return in_.size() - i_ + left_; }
  template <class U>
  U get() {
    align(sizeof(U));
    U x;
    __builtin_memcpy(&x, take(sizeof(U)), sizeof(U));
    return swap_ ? byteSwap(x) : x;
  }

  // The current run: in_ (the part of the current piece inside the range), read up to i_,
  // whose first byte lies at message position base_.
  std::string_view in_;
  size_t i_ = 0;
  int64_t base_;
  int64_t start_;  // the position of the first input byte
  ByteOrder order_;
  bool swap_;
  // Reading pieces: the current one and the end; bytes of the range after the run.
  const Bytes* piece_ = nullptr;
  const Bytes* end_ = nullptr;
  size_t left_ = 0;
  std::string scratch_;

  // Compiled signatures, referred to by index. Plans of variant signatures met while no
  // other variant plan is being used are kept and looked up by text; the others are
  // dropped when their variant is done, so the table stays small for any input.
  std::vector<Node> nodes_;
  struct Cached {
    std::string sig;
    uint32_t node;
  };
  static constexpr size_t kCachedSignatures = 16;
  std::vector<Cached> cache_;
  int transient_ = 0;
};

// The steps of decoder::Run: each is the decoder's own (see the private part above).
class decoder::Steps {
 public:
  int64_t pos() const { return d_.pos(); }
  void align(int n) { d_.align(n); }
  uint8_t readByte() { return d_.readByte(); }
  uint32_t readUint32() { return d_.readUint32(); }
  std::string_view readText() { return d_.readText(); }
  std::string_view readSignatureText() { return d_.readSignatureText(); }
  bool skipSingleSignature(char code) { return d_.skipSingleSignature(code); }
  Variant decodeVariant(int depth) { return d_.decodeVariant(depth); }

 private:
  friend class decoder;
  explicit Steps(decoder& d) : d_(d) {}
  decoder& d_;
};

template <class F>
Err decoder::Run(F&& f) {
  return guard([&] {
    Steps steps(*this);
    f(steps);
  });
}

inline decoder newDecoder(std::string_view in, ByteOrder order) { return decoder(in, order, 0); }

}  // namespace dbus1
