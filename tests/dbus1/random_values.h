// A seeded generator of D-Bus types and of program values of those types, for tests that
// compare the codec with an independent implementation.
//
// Values come in the program form the encoder takes: structures as records (anonymous
// record types), sometimes with reference fields; lists, fixed arrays and packed byte lists;
// maps with distinct keys; variants, and inside containers also any-value slots; machine
// words and UnixFD where the wire has 32-bit codes. Texts are valid UTF-8 without zero
// bytes, paths and signatures are valid, floats are never NaN, so that a peer that checks
// all of these accepts them.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dbus1/wire/signature.h"
#include "dbus1/wire/type.h"
#include "dbus1/wire/value.h"
#include "dbus1/wire/variant.h"
#include "decoded_form.h"

namespace dbus1::testing {

class RandomValues {
 public:
  explicit RandomValues(uint64_t seed) : rng_(seed) {}

  // One complete type (its signature at most `maxSig` bytes) and a value of it.
  struct Sample {
    std::string sig;
    Value value;  // program form, typed by a type whose signature is `sig`
  };
  Sample sample(int depth, size_t maxSig = 255) {
    while (true) {
      Node n = node(depth);
      std::string s = sigOf(n);
      if (s.size() > maxSig) continue;
      return Sample{s, valueOf(n, typeOf(n), depth)};
    }
  }

  // A valid signature text of one to three complete types. (Never empty: GDBus 2.74 parses
  // an empty signature that ends an array element after a long one wrongly, so it is
  // left to the codec's own tests.)
  std::string signature(int depth) {
    std::string s;
    for (int k = pick(1, 3); k > 0; --k) {
      std::string t = sigOf(node(depth));
      if (s.size() + t.size() <= 255) s += t;
    }
    return s.empty() ? "i" : s;
  }

  std::string text() {
    static const char* pieces[] = {"a", "Z", "0", " ", "_", "\t", "\n", "\"", "\\", "\x7f",
                                   "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xc2\x85", "k"};
    std::string s;
    for (int n = pick(0, 12); n > 0; --n) s += pieces[pick(0, std::size(pieces) - 1)];
    return s;
  }
  std::string name(int minLen = 1) {
    static const char chars[] = "abcXYZ_019";
    std::string s(1, "abcXYZ_"[pick(0, 6)]);  // no leading digit
    for (int n = pick(minLen - 1, 6); n > 0; --n) s += chars[pick(0, sizeof(chars) - 2)];
    return s;
  }
  std::string path() {
    if (pick(0, 4) == 0) return "/";
    std::string p;
    for (int n = pick(1, 3); n > 0; --n) p += "/" + name();
    return p;
  }
  std::string interface() {
    std::string s = name();
    for (int n = pick(1, 3); n > 0; --n) s += "." + name();
    return s;
  }
  std::string busName() { return pick(0, 1) ? ":1." + std::to_string(pick(0, 999)) : interface(); }

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  uint64_t bits() { return rng_(); }
  bool chance(int percent) { return pick(0, 99) < percent; }

 private:
  // A type: a code ('e' for a dictionary) with its parts and the program type chosen.
  struct Node {
    char code;
    std::vector<Node> kids;
    int alt = 0;  // which program type: machine word, UnixFD, fixed array, any-slot, ...
  };

  Node node(int depth) {
    static const char basics[] = "ybnqiuxtdsogh";
    if (depth <= 0 || chance(45)) {
      Node n{basics[pick(0, sizeof(basics) - 2)], {}};
      n.alt = pick(0, 3);
      return n;
    }
    switch (pick(0, 3)) {
      case 0: {
        Node n{'a', {node(depth - 1)}};
        n.alt = pick(0, 9);  // 0: a fixed-size array
        return n;
      }
      case 1: {
        static const char keys[] = "ynqiuxtdsoh";
        Node key{keys[pick(0, sizeof(keys) - 2)], {}};
        key.alt = pick(0, 3);
        return Node{'e', {key, node(depth - 1)}};
      }
      case 2: {
        Node n{'(', {}};
        for (int k = pick(1, 4); k > 0; --k) n.kids.push_back(node(depth - 1));
        return n;
      }
      default: {
        Node n{'v', {}};
        n.alt = pick(0, 1);  // 1: an any-value slot when inside a container
        return n;
      }
    }
  }

  static std::string sigOf(const Node& n) {
    switch (n.code) {
      case 'a': return "a" + sigOf(n.kids[0]);
      case 'e': return "a{" + sigOf(n.kids[0]) + sigOf(n.kids[1]) + "}";
      case '(': {
        std::string s = "(";
        for (const Node& k : n.kids) s += sigOf(k);
        return s + ")";
      }
      default: return std::string(1, n.code);
    }
  }

  // The program type of a node; `inContainer` allows any-value slots for variants.
  const Type* typeOf(const Node& n, bool inContainer = false) {
    switch (n.code) {
      case 'y': return Type::basic(Kind::Uint8);
      case 'b': return Type::basic(Kind::Bool);
      case 'n': return Type::basic(Kind::Int16);
      case 'q': return Type::basic(Kind::Uint16);
      case 'i': return Type::basic(n.alt == 0 ? Kind::Int : Kind::Int32);
      case 'u': return Type::basic(n.alt == 0 ? Kind::Uint : Kind::Uint32);
      case 'x': return Type::basic(Kind::Int64);
      case 't': return Type::basic(Kind::Uint64);
      case 'd': return Type::basic(Kind::Float64);
      case 's': return types::string();
      case 'o': return types::objectPath();
      case 'g': return types::signature();
      case 'h': return n.alt == 0 ? types::unixFD() : types::unixFDIndex();
      case 'v': return inContainer && n.alt == 1 ? Type::any() : types::variant();
      case 'a': {
        const Type* e = typeOf(n.kids[0], true);
        return n.alt == 0 ? Type::arrayOf(e, static_cast<size_t>(n.kids[0].alt % 3)) : Type::listOf(e);
      }
      case 'e': return Type::mapOf(typeOf(n.kids[0]), typeOf(n.kids[1], true));
      default: {
        std::vector<const Type*> fields;
        for (const Node& k : n.kids) {
          const Type* f = typeOf(k, true);
          fields.push_back(chance(10) ? Type::refTo(f) : f);
        }
        return Type::structOf(fields);
      }
    }
  }

  double number() {
    static const double special[] = {0.0, -0.0, 1.5, -2.25e300, 1e-310,
                                     std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity(),
                                     std::numeric_limits<double>::max()};
    if (chance(50)) return special[pick(0, std::size(special) - 1)];
    double d = std::bit_cast<double>(bits());
    return std::isnan(d) ? 3.0 : d;
  }

  Value valueOf(const Node& n, const Type* t, int depth) {
    while (t->kind() == Kind::Ref) t = t->elem();
    switch (n.code) {
      case 'y': return Value(t, uint64_t{static_cast<uint8_t>(bits())});
      case 'b': return Value(t, chance(50));
      case 'n': return Value(t, int64_t{static_cast<int16_t>(bits())});
      case 'q': return Value(t, uint64_t{static_cast<uint16_t>(bits())});
      case 'i':  // a machine word carries 64 bits of which 32 go out
      case 'h':
        if (t->kind() == Kind::Int) return Value(t, static_cast<int64_t>(bits()));
        if (t->kind() == Kind::Int32) return Value(t, int64_t{static_cast<int32_t>(bits())});
        return Value(t, uint64_t{static_cast<uint32_t>(bits())});
      case 'u':
        if (t->kind() == Kind::Uint) return Value(t, bits());
        return Value(t, uint64_t{static_cast<uint32_t>(bits())});
      case 'x': return Value(t, static_cast<int64_t>(bits()));
      case 't': return Value(t, bits());
      case 'd': return Value(t, number());
      case 's': return Value(t, text());
      case 'o': return Value(t, path());
      case 'g': return Value(t, Signature::Unchecked(signature(2)));
      case 'v': {
        Sample inner = sample(std::max(depth - 1, 0));
        if (t->kind() == Kind::Any) return inner.value;
        return Value(t, Variant(Signature::Unchecked(inner.sig), inner.value));
      }
      case 'a': {
        size_t count = t->kind() == Kind::Array ? t->len() : static_cast<size_t>(pick(0, 4));
        if (t->kind() == Kind::List && Value::isBytes(t)) {
          std::string b;
          for (int k = pick(0, 40); k > 0; --k) b.push_back(static_cast<char>(bits()));
          return Value(t, std::move(b));
        }
        Value::List out;
        for (size_t k = 0; k < count; ++k) out.push_back(valueOf(n.kids[0], t->elem(), depth - 1));
        return Value(t, std::move(out));
      }
      case 'e': {
        Value::Entries out;
        std::vector<Value> seen;  // keys as they decode, to keep them distinct
        for (int k = pick(0, 4); k > 0; --k) {
          Value key = valueOf(n.kids[0], t->key(), 0);
          Value decoded = decodedForm(key);
          bool dup = false;
          for (const Value& s : seen) dup = dup || s == decoded;
          if (dup) continue;
          seen.push_back(decoded);
          out.push_back(Entry{key, valueOf(n.kids[1], t->elem(), depth - 1)});
        }
        return Value(t, std::move(out));
      }
      default: {
        Value::List out;
        for (size_t k = 0; k < n.kids.size(); ++k) {
          out.push_back(valueOf(n.kids[k], t->fields()[k].type, depth - 1));
        }
        return Value(t, std::move(out));
      }
    }
  }

  std::mt19937_64 rng_;
};

}  // namespace dbus1::testing
