/*
 * Decodes D-Bus wire data into values by following a signature. Single-character types are read
 * directly, while container types are first compiled into a table of nodes that decodeValue walks
 * recursively. Input is one run of bytes or a range spread over pieces: nextRun steps to the next
 * piece, and takeAcross joins a read that straddles pieces in a scratch buffer, whose contents
 * last only until the next such read. Variant signatures join the same table while decoding is
 * under way, so nodes are addressed by index. Errors are thrown internally, and Decode hands them
 * back as an Err.
 */
#include "dbus1/wire/decoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "dbus1/wire/signature.h"
#include "map_keys.h"

namespace dbus1 {

namespace {

[[noreturn]] void fail(const char* text) { throw formatError(text); }

void checkDepth(int depth, int limit) {
  if (depth >= limit) fail(formatText::depth);
}

// Fewest bytes a value of a single-character code takes on the wire.
uint32_t minSizeOf(char code) {
  // These are lower bounds used to size reservations. A string, for example, takes at least 5
  // bytes: a 4-byte length and the terminating zero.
  switch (code) {
    case 'y': return 1;
    case 'n': case 'q': case 'g': return 2;
    case 'v': return 3;
    case 's': case 'o': return 5;
    case 'x': case 't': case 'd': return 8;
    default: return 4;  // b i u h
  }
}

}  // namespace

decoder::decoder(std::string_view in, ByteOrder order, int64_t pos)
    : in_(in), base_(pos), start_(pos), order_(order), swap_(swapsBytes(order)) {}

decoder::decoder(const Bytes* pieces, size_t count, size_t skip, size_t len, ByteOrder order, int64_t pos)
    : base_(pos), start_(pos), order_(order), swap_(swapsBytes(order)), end_(pieces + count) {
  piece_ = pieces;
  while (piece_ != end_ && skip >= piece_->size()) skip -= (piece_++)->size();
  if (piece_ == end_) return;
  // The first run is cut to the range, and left_ counts what later pieces must supply. With pieces
  // of 10 and 20 bytes, skip 4 and len 15, the run holds 6 bytes and left_ is 9.
  in_ = piece_->view().substr(skip, len);
  left_ = len - in_.size();
}

void decoder::nextRun() {
  // The finished run's length goes into base_ before i_ restarts at zero, so the stream position,
  // and with it the alignment of later values, carries on across pieces.
  base_ += static_cast<int64_t>(in_.size());
  do {
    ++piece_;
  } while (piece_ != end_ && piece_->empty());
  if (piece_ == end_) fail(formatText::eof);  // fewer bytes than the range claimed
  // The last piece may extend beyond the range, so the run is limited to the bytes still owed.
  in_ = piece_->view().substr(0, left_);
  left_ -= in_.size();
  i_ = 0;
}

const char* decoder::takeAcross(size_t n) {
  // Checking the whole length first means scratch_ is never grown for bytes the input does not
  // have.
  if (remaining() < n) fail(formatText::eof);
  scratch_.resize(n);
  size_t got = 0;
  while (got < n) {
    if (i_ == in_.size()) nextRun();
    const size_t k = std::min(n - got, in_.size() - i_);
    std::memcpy(scratch_.data() + got, in_.data() + i_, k);
    got += k;
    i_ += k;
  }
  return scratch_.data();
}

Bytes decoder::takeBytes(size_t n) {
  // A byte list written as a piece of its own starts a new piece.
  if (i_ == in_.size() && left_ > 0 && n > 0) nextRun();
  // Whether to share depends on both sizes: a 4096-byte list in a 65536-byte piece is copied,
  // because an eighth of that piece is 8192 bytes.
  if (in_.size() - i_ >= n) {
    const char* p = in_.data() + i_;
    i_ += n;
    // A slice keeps its whole piece alive: only large byte lists that are not a small
    // part of their piece are shared.
    if (piece_ && n >= kSharedBytesMin && n >= piece_->size() / 8) {
      return piece_->slice(static_cast<size_t>(p - piece_->data()), n);
    }
    return Bytes::copy(p, n);
  }
  return Bytes::copy(takeAcross(n), n);
}

std::pair<Value::List, Err> decoder::Decode(std::string_view signature) {
  Value::List out;
  // A failure anywhere discards the values decoded so far, so the caller gets either the full list
  // or an empty one with the error.
  Err e = guard([&] {
    std::string_view rest = signature;
    out.reserve(std::min<size_t>(signature.size(), 8));
    while (!rest.empty()) {
      // A single-character type needs no plan.
      if (const Type* t = sigToType(rest[0])) {
        out.push_back(decodeSingle(rest[0], t, 0));
        rest.remove_prefix(1);
        continue;
      }
      std::string_view next;
      // compile reads the text without checking it, so each container type must be validated
      // first. Both start at the same place, and next marks where the following type begins.
      if (Err se = validSingle(rest, 0, next)) throw se;
      uint32_t root = compile(rest);
      out.push_back(decodeValue(root, 0));
      rest = next;
    }
  });
  if (e) return {Value::List(), e};
  return {std::move(out), Err()};
}

uint32_t decoder::compile(std::string_view& text) {
  if (nodes_.capacity() == 0) nodes_.reserve(32);
  const uint32_t at = static_cast<uint32_t>(nodes_.size());
  // The slot is reserved before the children are compiled, so a parent precedes its subtree.
  // Results are gathered in a local node and stored by index at the end, since the recursive calls
  // may reallocate the table.
  nodes_.push_back(Node{});
  Node nd{};
  const char c = text[0];
  if (const Type* t = sigToType(c)) {
    text.remove_prefix(1);
    nd = Node{c, static_cast<uint8_t>(t->alignment()), false, 1, minSizeOf(c), 0, t};
  } else if (c == 'a' && text[1] == '{') {
    text.remove_prefix(2);
    uint32_t k = compile(text);
    uint32_t v = compile(text);
    text.remove_prefix(1);  // '}'
    const Type* t = Type::mapOf(nodes_[k].type, nodes_[v].type);
    nd = Node{'e', static_cast<uint8_t>(t->alignment()), false, 0, 4, 0, t};
  } else if (c == 'a') {
    text.remove_prefix(1);
    uint32_t e = compile(text);
    const Type* t = Type::listOf(nodes_[e].type);
    nd = Node{'a', static_cast<uint8_t>(t->alignment()), false, 0, 4, 0, t};
  } else {  // '('
    text.remove_prefix(1);
    const Type* t = types::anyList();
    nd = Node{'(', static_cast<uint8_t>(t->alignment()), true, 0, 0, 0, t};
    while (text[0] != ')') {
      uint32_t f = compile(text);
      ++nd.fields;
      // A struct is empty only if all its fields are, and its minimum size is their sum without
      // padding: (i(ss)u) gives 4 + 10 + 4 = 18.
      nd.empty = nd.empty && nodes_[f].empty;
      nd.minSize += nodes_[f].minSize;
    }
    text.remove_prefix(1);
  }
  // The size counts the node and all its descendants, which lets decodeStruct hop over a field.
  // For (i(ss)u) the table is six nodes, and the inner struct at index 2 has size 3, so the next
  // field is at 5.
  nd.size = static_cast<uint32_t>(nodes_.size()) - at;
  nodes_[at] = nd;
  return at;
}

uint32_t decoder::compileVariantSignature(std::string_view text) {
  auto [sig, err] = ParseSignature(text);
  if (err) throw err;
  if (sig.Empty()) fail(formatText::emptyVariant);
  const size_t mark = nodes_.size();
  std::string_view rest = text;
  uint32_t root = compile(rest);
  // A variant holds exactly one complete type. Text left after the first one is refused, and its
  // nodes are taken off the table again.
  if (!rest.empty()) {
    nodes_.resize(mark);
    fail(formatText::multiVariant);
  }
  return root;
}

std::string_view decoder::readText() {
  uint32_t len = get<uint32_t>();
  // The text and its terminating byte; in 64 bits, so a length of 2^32-1 cannot wrap.
  if (remaining() < uint64_t{len} + 1) fail(formatText::eof);
  return std::string_view(take(size_t{len} + 1), len);
}

std::string_view decoder::readSignatureText() {
  size_t len = readByte();
  return std::string_view(take(len + 1), len);
}

const Type* decoder::singleTypeAhead() const {
  // This only peeks at the length byte, code and terminator, and needs all three in the current
  // run. Otherwise it returns null and decodeVariantParts does the reading, across pieces if need
  // be.
  if (in_.size() - i_ < 3 || in_[i_] != 1) return nullptr;
  return sigToType(in_[i_ + 1]);
}

Variant decoder::decodeVariant(int depth) {
  checkDepth(depth, kMaxContainerDepth);
  // A single-character type needs no plan (and is always a valid signature).
  if (const Type* t = singleTypeAhead()) {
    const char code = in_[i_ + 1];
    skip(3);
    Value v = decodeSingle(code, t, depth + 1);
    return Variant(Signature::Unchecked(std::string(1, code)), std::move(v));
  }
  Signature sig;
  Value v;
  decodeVariantParts(depth, sig, v);
  return Variant(std::move(sig), std::move(v));
}

void decoder::decodeVariantParts(int depth, Signature& sig, Value& v) {
  // The text may lie in the scratch buffer, which decoding the value reuses.
  std::string_view text = readSignatureText();
  if (text.size() == 1) {
    // A single-character type needs no plan (and is always a valid signature).
    if (const Type* t = sigToType(text[0])) {
      const char code = text[0];
      v = decodeSingle(code, t, depth + 1);
      sig = Signature::Unchecked(std::string(1, code));
      return;
    }
  }
  std::string sigText(text);
  uint32_t root = 0;
  bool found = false;
  for (const Cached& c : cache_) {
    if (c.sig == text) {
      root = c.node;
      found = true;
      break;
    }
  }
  // A plan made while another transient plan is in use sits above it in the table and
  // must go when its own variant is done.
  const size_t mark = nodes_.size();
  bool transient = false;
  if (!found) {
    root = compileVariantSignature(text);
    // A plan is cached only while no transient plan is active. Dropping a transient plan cuts the
    // table back to its mark, which would also remove a cached plan stored above it and leave its
    // index dangling.
    if (transient_ == 0 && cache_.size() < kCachedSignatures) {
      if (cache_.empty()) cache_.reserve(kCachedSignatures);
      cache_.push_back(Cached{std::string(text), root});
    } else {
      transient = true;
      ++transient_;
    }
  }
  struct Drop {
    decoder& d;
    bool on;
    size_t mark;
    // Running in a destructor, the cut also happens when decoding the value throws, so the count
    // and the table stay matched.
    ~Drop() {
      if (on) {
        --d.transient_;
        d.nodes_.resize(mark);
      }
    }
  } drop{*this, transient, mark};
  v = decodeValue(root, depth + 1);
  sig = Signature::Unchecked(std::move(sigText));
}

Value decoder::decodeSingle(char code, const Type* t, int depth) {
  align(t->alignment());
  switch (code) {
    case 'y': return Value(t, uint64_t{readByte()});
    case 'b': {
      uint32_t x = get<uint32_t>();
      if (x > 1) fail(formatText::boolean);
      return Value(t, x == 1);
    }
    // The cast to the signed type of the same width comes before widening, so 0xFFFF becomes -1
    // rather than 65535.
    case 'n': return Value(t, int64_t{static_cast<int16_t>(get<uint16_t>())});
    case 'q': return Value(t, uint64_t{get<uint16_t>()});
    case 'i': return Value(t, int64_t{static_cast<int32_t>(get<uint32_t>())});
    case 'u':
    case 'h': return Value(t, uint64_t{get<uint32_t>()});
    case 'x': return Value(t, static_cast<int64_t>(get<uint64_t>()));
    case 't': return Value(t, get<uint64_t>());
    case 'd': return Value(t, std::bit_cast<double>(get<uint64_t>()));
    case 's':
    case 'o': return Value(t, std::string(readText()));
    case 'g': {
      auto [sig, err] = ParseSignature(readSignatureText());
      if (err) throw err;
      return Value(t, std::move(sig));
    }
    default: return Value(t, decodeVariant(depth));  // 'v'
  }
}

Value decoder::decodeValue(uint32_t node, int depth) {
  const Node nd = nodes_[node];  // a copy: decoding a variant may grow the table
  switch (nd.code) {
    case '(': align(nd.align); return decodeStruct(nd, node, depth);
    case 'e': align(nd.align); return decodeDict(nd, node, depth);
    case 'a': align(nd.align); return decodeArray(nd, node, depth);
    default: return decodeSingle(nd.code, nd.type, depth);
  }
}

Value decoder::decodeStruct(const Node& nd, uint32_t node, int depth) {
  checkDepth(depth, kMaxContainerDepth);
  align(8);
  Value::List fields;
  fields.reserve(nd.fields);
  uint32_t f = node + 1;
  for (uint32_t k = 0; k < nd.fields; ++k) {
    fields.push_back(decodeValue(f, depth + 1));
    // The node is looked up afresh by index, since decoding the field may have grown and moved the
    // table.
    f += nodes_[f].size;
  }
  return Value(nd.type, std::move(fields));
}

Value decoder::decodeArray(const Node& nd, uint32_t node, int depth) {
  checkDepth(depth, kMaxContainerDepth);
  const uint32_t len = get<uint32_t>();
  const uint32_t e = node + 1;
  const Node el = nodes_[e];
  // Padding before the first element is not part of the array's length, so it is skipped before
  // the end is computed, even for an empty array. For 64-bit elements with the length at offset 0
  // and a length of 16, elements run from 8 to 24.
  align(el.code == '(' ? 8 : el.align);
  if (el.code == 'y') {
    if (remaining() < len) fail(formatText::eof);
    return Value(nd.type, takeBytes(len));
  }
  // Elements that take no bytes would never reach the end of a non-empty array.
  if (len > 0 && el.empty) fail(formatText::emptyElements);
  const int64_t end = pos() + len;
  Value::List out;
  // The claimed length is capped by the bytes really present, so a huge claim cannot force a huge
  // allocation: with 100 bytes left, 4-byte elements reserve at most 25 slots.
  out.reserve(std::min<size_t>(len, remaining()) / std::max<uint32_t>(el.minSize, 1));
  while (pos() < end) out.push_back(decodeValue(e, depth + 1));
  return Value(nd.type, std::move(out));
}

Value decoder::decodeDict(const Node& nd, uint32_t node, int depth) {
  // A map counts as two levels, the array and its entries. Hence the limit is one lower here, and
  // keys and values are decoded at depth + 2.
  checkDepth(depth, kMaxContainerDepth - 1);
  const uint32_t len = get<uint32_t>();
  align(8);
  const int64_t end = pos() + len;
  const uint32_t k = node + 1;
  const uint32_t v = k + 1;  // a key is a single code
  const Type* keyType = nodes_[k].type;
  Value::Entries out;
  // Entries start 8 bytes apart at least.
  out.reserve((std::min<size_t>(len, remaining()) + 7) / 8);
  // Two entries of one-byte keys and values occupy offsets 0 to 2 and 8 to 10, so the length is 10
  // and the reservation (10 + 7) / 8 = 2. The key type is checked per entry, so an empty map does
  // not raise that error.
  while (pos() < end) {
    align(8);
    if (!isKeyType(keyType)) throw Err::make<InvalidTypeError>(nd.type);
    Value key = decodeValue(k, depth + 2);
    Value value = decodeValue(v, depth + 2);
    out.push_back(Entry{std::move(key), std::move(value)});
  }
  // The wire format can repeat a key, so duplicates are resolved once all entries are in.
  mergeDuplicateKeys(out);
  return Value(nd.type, std::move(out));
}

}  // namespace dbus1
