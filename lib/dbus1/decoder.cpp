/*
 * Turns D-Bus wire bytes into Value trees, guided by a type signature. Signature text is first
 * compiled into nodes_, a flat table in which a parent is followed directly by its children;
 * decodeValue then walks that table while the read position moves through the input. A variant
 * carries its own signature, so decoding one can add nodes in the middle of a walk, to be kept for
 * the cache or cut off again afterwards. Errors are thrown from the depth where they occur, and
 * Decode returns an empty list when Run yields one.
 */
#include "dbus1/decoder.h"

#include <algorithm>
#include <bit>
#include <numeric>

#include "dbus1/signature.h"

namespace dbus1 {

namespace {

[[noreturn]] void fail(const char* text) { throw formatError(text); }

// The depth is that of the containers already open around the value, so this runs before a new one
// is entered: with a limit of 3, depth 2 passes and depth 3 fails.
void checkDepth(int depth, int limit) {
  if (depth >= limit) fail(formatText::depth);
}

// Fewest bytes a value of a single-character code takes on the wire.
uint32_t minSizeOf(char code) {
  // These are lower bounds without alignment padding, used by compile to limit how much is
  // reserved. A string is a 4-byte length plus a terminator, so 5; a signature has a 1-byte
  // length, so 2. A variant counts length, one code and terminator, leaving out its value.
  switch (code) {
    case 'y': return 1;
    case 'n': case 'q': case 'g': return 2;
    case 'v': return 3;
    case 's': case 'o': return 5;
    case 'x': case 't': case 'd': return 8;
    default: return 4;  // b i u h
  }
}

// Order and equality of dictionary keys; all keys of one map share one type.
int compareKeys(const Value& a, const Value& b) {
  // Both payloads must hold the same alternative; std::get throws std::bad_variant_access
  // otherwise.
  const Value::Payload& x = a.payload();
  const Value::Payload& y = b.payload();
  if (const auto* s = std::get_if<std::string>(&x)) return s->compare(std::get<std::string>(y));
  if (const auto* i = std::get_if<int64_t>(&x)) {
    int64_t j = std::get<int64_t>(y);
    // Comparing instead of subtracting gives -1, 0 or 1 without overflow at the ends of the range.
    return *i < j ? -1 : *i > j;
  }
  if (const auto* u = std::get_if<uint64_t>(&x)) {
    uint64_t v = std::get<uint64_t>(y);
    return *u < v ? -1 : *u > v;
  }
  // Floating point: ordered by bit pattern with -0 taken as +0, so that keys equal by
  // value sit next to each other; NaNs order somewhere but never equal anything.
  auto bits = [](double d) { return d == 0 ? uint64_t{0} : std::bit_cast<uint64_t>(d); };
  // Comparing bits gives a consistent order even with NaN, where < on doubles would not, and
  // std::stable_sort depends on that.
  uint64_t p = bits(std::get<double>(x)), q = bits(std::get<double>(y));
  return p < q ? -1 : p > q;
}

// Gives every repeated key the value of its last occurrence, at the place of its first
// one, and drops the later occurrences. O(n log n).
void mergeDuplicateKeys(Value::Entries& entries) {
  const size_t n = entries.size();
  if (n < 2) return;
  // Keys in strictly ascending order (as from a sorted map) cannot repeat.
  size_t ascending = 1;
  while (ascending < n && compareKeys(entries[ascending - 1].key, entries[ascending].key) < 0) ++ascending;
  // Keys 1, 2, 5 end here after one linear pass; 1, 5, 2 go on to the full search although nothing
  // repeats.
  if (ascending == n) return;
  // Dropped entries lose their key: an empty key marks them.
  if (n <= 16) {
    // Small maps compare pairs directly and allocate nothing. Since j ascends, later values
    // overwrite earlier ones: a:1, b:2, a:3, a:4 gives entry 0 the value 3 and then 4, and leaves
    // a:4, b:2.
    for (size_t j = 1; j < n; ++j) {
      for (size_t i = 0; i < j; ++i) {
        if (!entries[i].key.empty() && entries[i].key == entries[j].key) {
          entries[i].value = std::move(entries[j].value);
          entries[j].key = Value();
          break;
        }
      }
    }
  } else {
    // Indexes are sorted rather than entries, so that the first occurrence keeps its place in the
    // map.
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    // Stability keeps equal keys in index order, so order[g] is the first occurrence of a group
    // and order[h - 1] the last.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return compareKeys(entries[a].key, entries[b].key) < 0;
    });
    for (size_t g = 0; g < n;) {
      size_t h = g + 1;
      while (h < n && entries[order[g]].key == entries[order[h]].key) ++h;
      if (h - g > 1) {
        // With one key at indexes 0, 5 and 9, entry 0 takes the value of entry 9, and entries 5
        // and 9 lose their keys.
        entries[order[g]].value = std::move(entries[order[h - 1]].value);
        for (size_t k = g + 1; k < h; ++k) entries[order[k]].key = Value();
      }
      g = h;
    }
  }
  std::erase_if(entries, [](const Entry& e) { return e.key.empty(); });
}

}  // namespace

decoder::decoder(std::string_view in, ByteOrder order, int64_t pos)
    : in_(in), base_(pos), order_(order), swap_(swapsBytes(order)) {}

// Decodes the complete types of the signature one after another, so "su" gives two values and an
// empty signature gives none. Each type goes through validSingle before compile, which indexes the
// text without checks. Values decoded before an error are discarded.
std::pair<Value::List, Err> decoder::Decode(std::string_view signature) {
  Value::List out;
  Err e = Run([&] {
    std::string_view rest = signature;
    while (!rest.empty()) {
      std::string_view next;
      if (Err se = validSingle(rest, 0, next)) throw se;
      uint32_t root = compile(rest);
      out.push_back(decodeValue(root, 0));
      rest = next;
    }
  });
  if (e) return {Value::List(), e};
  return {std::move(out), Err()};
}

// Compiles the first complete type of `text`, removes it from the front and returns the index of
// its node. The text must already be valid. For "a{su}" the dictionary sits at `at`, its key at at
// + 1, its value at at + 2, and its size is 3.
uint32_t decoder::compile(std::string_view& text) {
  if (nodes_.capacity() == 0) nodes_.reserve(32);
  const uint32_t at = static_cast<uint32_t>(nodes_.size());
  // Takes the parent's slot before the children are appended. It is filled in at the end by index,
  // because the recursion may reallocate the table and leave a reference dangling.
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
    // The code 'e' marks a whole dictionary, so that decodeValue can tell it from a plain array.
    // The least size is the 4-byte length, as there may be no entries.
    nd = Node{'e', static_cast<uint8_t>(t->alignment()), false, 0, 4, 0, t};
  } else if (c == 'a') {
    text.remove_prefix(1);
    uint32_t e = compile(text);
    const Type* t = Type::sliceOf(nodes_[e].type);
    nd = Node{'a', static_cast<uint8_t>(t->alignment()), false, 0, 4, 0, t};
  } else {  // '('
    text.remove_prefix(1);
    const Type* t = types::anySlice();
    // `empty` starts true and stays so unless a field takes bytes, so a struct without fields
    // keeps it. The sizes add up without padding: "(yu)" counts 1 + 4 = 5, though it fills 8
    // bytes.
    nd = Node{'(', static_cast<uint8_t>(t->alignment()), true, 0, 0, 0, t};
    while (text[0] != ')') {
      uint32_t f = compile(text);
      ++nd.fields;
      nd.empty = nd.empty && nodes_[f].empty;
      nd.minSize += nodes_[f].minSize;
    }
    text.remove_prefix(1);
  }
  // Counts the node with its whole subtree, so index plus size is the next sibling; decodeStruct
  // steps over fields this way.
  nd.size = static_cast<uint32_t>(nodes_.size()) - at;
  nodes_[at] = nd;
  return at;
}

// A variant holds exactly one complete type. ParseSignature comes first because compile relies on
// valid text; if more text follows the first type, its nodes are removed again before the error.
uint32_t decoder::compileVariantSignature(std::string_view text) {
  auto [sig, err] = ParseSignature(text);
  if (err) throw err;
  if (sig.Empty()) fail(formatText::emptyVariant);
  const size_t mark = nodes_.size();
  std::string_view rest = text;
  uint32_t root = compile(rest);
  if (!rest.empty()) {
    nodes_.resize(mark);
    fail(formatText::multiVariant);
  }
  return root;
}

// Returns a view into the input, not a copy.
std::string_view decoder::readText() {
  uint32_t len = get<uint32_t>();
  // The text and its terminating byte; in 64 bits, so a length of 2^32-1 cannot wrap.
  if (remaining() < uint64_t{len} + 1) fail(formatText::eof);
  std::string_view s = in_.substr(i_, len);
  i_ += size_t{len} + 1;
  return s;
}

std::string_view decoder::readSignatureText() {
  // The length is a single byte, so len + 1 is at most 256.
  size_t len = readByte();
  need(len + 1);
  std::string_view s = in_.substr(i_, len);
  i_ += len + 1;
  return s;
}

Variant decoder::decodeVariant(int depth) {
  checkDepth(depth, kMaxContainerDepth);
  std::string_view text = readSignatureText();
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
    // A plan is cached only while no transient one is in use. An enclosing transient plan cuts the
    // table back to its mark when it ends, which would remove a plan stored above it while the
    // cache still pointed there.
    if (transient_ == 0 && cache_.size() < kCachedSignatures) {
      if (cache_.empty()) cache_.reserve(kCachedSignatures);
      cache_.push_back(Cached{std::string(text), root});
    } else {
      transient = true;
      ++transient_;
    }
  }
  // The destructor also runs when decodeValue throws. Nested variants end innermost first, so each
  // cut leaves the outer plans whole.
  struct Drop {
    decoder& d;
    bool on;
    size_t mark;
    ~Drop() {
      if (on) {
        --d.transient_;
        d.nodes_.resize(mark);
      }
    }
  } drop{*this, transient, mark};
  Value v = decodeValue(root, depth + 1);
  // The signature can go unchecked here: its text was parsed when its plan was compiled, and a
  // cache hit has the same text.
  return Variant(Signature::Unchecked(std::string(text)), std::move(v));
}

Value decoder::decodeValue(uint32_t node, int depth) {
  const Node nd = nodes_[node];  // a copy: decoding a variant may grow the table
  align(nd.align);
  switch (nd.code) {
    case 'y': return Value(nd.type, uint64_t{readByte()});
    case 'b': {
      uint32_t x = get<uint32_t>();
      if (x > 1) fail(formatText::boolean);
      return Value(nd.type, x == 1);
    }
    // The cast through int16_t restores the sign: 0xFFFF becomes -1 rather than 65535.
    case 'n': return Value(nd.type, int64_t{static_cast<int16_t>(get<uint16_t>())});
    case 'q': return Value(nd.type, uint64_t{get<uint16_t>()});
    case 'i': return Value(nd.type, int64_t{static_cast<int32_t>(get<uint32_t>())});
    case 'u':
    case 'h': return Value(nd.type, uint64_t{get<uint32_t>()});
    case 'x': return Value(nd.type, static_cast<int64_t>(get<uint64_t>()));
    case 't': return Value(nd.type, get<uint64_t>());
    case 'd': return Value(nd.type, std::bit_cast<double>(get<uint64_t>()));
    case 's':
    case 'o': return Value(nd.type, std::string(readText()));
    case 'g': {
      auto [sig, err] = ParseSignature(readSignatureText());
      if (err) throw err;
      return Value(nd.type, std::move(sig));
    }
    case 'v': return Value(nd.type, decodeVariant(depth));
    case '(': return decodeStruct(nd, node, depth);
    case 'e': return decodeDict(nd, node, depth);
    default: return decodeArray(nd, node, depth);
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
    // Children may be subtrees of different sizes. For "(s(ii)u)" at node 0, f goes 1, 2, 5,
    // because "(ii)" takes three nodes.
    f += nodes_[f].size;
  }
  return Value(nd.type, std::move(fields));
}

Value decoder::decodeArray(const Node& nd, uint32_t node, int depth) {
  checkDepth(depth, kMaxContainerDepth);
  const uint32_t len = get<uint32_t>();
  const uint32_t e = node + 1;
  const Node el = nodes_[e];
  // The length does not count the padding before the first element, so this must come before `end`
  // is taken, even for an empty array.
  align(el.code == '(' ? 8 : el.align);
  if (el.code == 'y') {
    need(len);
    std::string bytes(in_.data() + i_, len);
    i_ += len;
    return Value(nd.type, std::move(bytes));
  }
  // Elements that take no bytes would never reach the end of a non-empty array.
  if (len > 0 && el.empty) fail(formatText::emptyElements);
  const int64_t end = pos() + len;
  Value::List out;
  // Bounded by the bytes left, so a huge length in a short input reserves little: 100 bytes left
  // and 4-byte elements give 25. The max avoids dividing by zero for elements without bytes.
  out.reserve(std::min<size_t>(len, remaining()) / std::max<uint32_t>(el.minSize, 1));
  while (pos() < end) out.push_back(decodeValue(e, depth + 1));
  return Value(nd.type, std::move(out));
}

Value decoder::decodeDict(const Node& nd, uint32_t node, int depth) {
  // A dictionary is two levels, the array and its entry, so the limit is one lower and keys and
  // values are decoded at depth + 2.
  checkDepth(depth, kMaxContainerDepth - 1);
  const uint32_t len = get<uint32_t>();
  align(8);
  const int64_t end = pos() + len;
  const uint32_t k = node + 1;
  const uint32_t v = k + 1;  // a key is a single code
  const Type* keyType = nodes_[k].type;
  // For a length of 20, entries can start at 0, 8 and 16, and (20 + 7) / 8 reserves 3.
  Value::Entries out;
  // Entries start 8 bytes apart at least.
  out.reserve((std::min<size_t>(len, remaining()) + 7) / 8);
  while (pos() < end) {
    align(8);
    if (!isKeyType(keyType)) throw Err::make<InvalidTypeError>(nd.type);
    Value key = decodeValue(k, depth + 2);
    Value value = decodeValue(v, depth + 2);
    out.push_back(Entry{std::move(key), std::move(value)});
  }
  mergeDuplicateKeys(out);
  return Value(nd.type, std::move(out));
}

}  // namespace dbus1
