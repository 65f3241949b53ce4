/*
 * Checks how decoded D-Bus values are stored into destinations of another type: which conversions
 * succeed, what they yield, and the exact error text when they are refused. Most tests fill a
 * table of cases and hand each one to a runner, which stores into a zero slot of the destination
 * type through storeValue. Later tests call the typed Store on real C++ variables, where the
 * contents already present matter, and compare it with the slot-based path. The records at the top
 * are described to the library by DBUS1_RECORD, so that typeOf, toValue and Store can work with
 * them.
 */
#include "dbus1/wire/store.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbus1/wire/signature.h"
#include "dbus1/wire/variant.h"
#include "err_checks.h"

namespace {

// The plain two-field target for a (si) structure. Nested, the maps of records and the lists of
// records reuse it.
struct Pair {
  std::string S;
  int32_t I = 0;
};
struct PairCopy {  // the same fields as Pair: the two convert into each other
  std::string S;
  int32_t I = 0;
};
// Has one field more than Pair, so a (si) structure must be refused for it instead of leaving J at
// zero.
struct Triple {
  std::string S;
  int32_t I = 0;
  int32_t J = 0;
};
struct Sparse {  // only S and I take part
  std::string S;
  int32_t Skipped = 0;
  int32_t I = 0;
  int32_t hidden = 0;
};
struct Nested {
  std::string Name;
  Pair Inner;
};
// V is a dbus1::Value, so this field accepts whatever the structure carries; a variant arriving
// here is stored as the value it holds.
struct Loose {
  std::string S;
  dbus1::Value V;
};
// Lets a store reach a shared_ptr through a record field, where the pointer starts out null.
struct Ref {
  std::shared_ptr<int32_t> P;
};

}  // namespace

// Decoded structures carry no field names, so their elements are matched to the registered fields
// by position: the first goes to S, the second to I. Reordering the entries here would change what
// the Structures cases store.
DBUS1_RECORD(Pair, dbus1::field("S", &Pair::S), dbus1::field("I", &Pair::I));
DBUS1_RECORD(PairCopy, dbus1::field("S", &PairCopy::S), dbus1::field("I", &PairCopy::I));
DBUS1_RECORD(Triple, dbus1::field("S", &Triple::S), dbus1::field("I", &Triple::I), dbus1::field("J", &Triple::J));
// The dbus:"-" tag and hiddenField take two of the four members out of the count. A (si) structure
// therefore fits exactly: "a" goes to S, 1 goes to I, and both left-out members keep 0.
DBUS1_RECORD(Sparse, dbus1::field("S", &Sparse::S), dbus1::field("Skipped", &Sparse::Skipped, R"(dbus:"-")"),
             dbus1::field("I", &Sparse::I), dbus1::hiddenField("hidden", &Sparse::hidden));
DBUS1_RECORD(Nested, dbus1::field("Name", &Nested::Name), dbus1::field("Inner", &Nested::Inner));
DBUS1_RECORD(Loose, dbus1::field("S", &Loose::S), dbus1::field("V", &Loose::V));
DBUS1_RECORD(Ref, dbus1::field("P", &Ref::P));

namespace dbus1 {
namespace {

// ---- decoded values, built with the decoder's types --------------------------------------

const Type* basic(Kind k) { return Type::basic(k); }
// The signed helpers pass int64_t and the unsigned ones uint64_t, whatever the width of the kind.
// Cases that build a Value by hand follow the same rule, for example int64_t{-32768} for an Int16.
Value i32(int64_t x) { return Value(basic(Kind::Int32), x); }
Value i64(int64_t x) { return Value(basic(Kind::Int64), x); }
Value u8(uint64_t x) { return Value(basic(Kind::Uint8), x); }
Value u32(uint64_t x) { return Value(basic(Kind::Uint32), x); }
Value u64(uint64_t x) { return Value(basic(Kind::Uint64), x); }
Value f64(double x) { return Value(basic(Kind::Float64), x); }
Value boolean(bool b) { return Value(basic(Kind::Bool), b); }
Value str(std::string s) { return Value(types::string(), std::move(s)); }
Value path(std::string s) { return Value(types::objectPath(), std::move(s)); }
Value sig(std::string s) { return Value(types::signature(), Signature::Unchecked(std::move(s))); }
Value bytes(std::string s) { return Value(types::bytes(), std::move(s)); }
// Derives the signature from the value, so signature and content agree. Use varSig where a case
// needs the two to differ.
Value var(Value v) { return Value(types::variant(), MUST(MakeVariant(v))); }
// Takes the signature as given. This makes variants that derivation would not produce, such as
// "(si)" around a structure, whose derived signature is "av", or "ai" around an int32.
Value varSig(std::string s, Value v) { return Value(types::variant(), Variant(Signature::Unchecked(std::move(s)), std::move(v))); }
// A structure: a list of any-values.
Value structure(Value::List fields) { return Value(types::anyList(), std::move(fields)); }
// The elements are not converted to the signature's element type here, so the caller passes values
// that already fit: i32 for "ai", var for "av", structure for "a(si)".
Value list(const char* signature, Value::List elems) { return Value(MUST(typeFor(signature)), std::move(elems)); }
// Entries are a sequence, not a std::map, so a test controls their order and may repeat a key, as
// RepeatedMapKeys does.
Value dict(const char* signature, Value::Entries entries) { return Value(MUST(typeFor(signature)), std::move(entries)); }

// ---- the storing rules on descriptors, case by case -------------------------------------

struct Case {
  // Printed with a failed check; it is what tells the cases of one table apart.
  const char* what;
  Value src;
  const Type* dest;
  Value want;       // the stored value when err is empty
  std::string err;  // the expected error text
};

// The err field alone selects the branch. An empty want cannot do so, because storing an empty
// variant into an any-value succeeds and yields an empty Value. For a refused store only the
// message is compared, not what is left in the slot.
void run(const Case& c) {
  // Starting from zero means there are no earlier contents to merge with or to compare lengths
  // against. Tests about existing contents call storeValue or Store themselves.
  Value slot = Value::zero(c.dest);
  Err err = storeValue(c.dest, slot, c.src);
  if (c.err.empty()) {
    ASSERT_NO_ERR(err) << c.what << ": " << err.message();
    EXPECT_EQ(slot, c.want) << c.what;
  } else {
    EXPECT_EQ(err.message(), c.err) << c.what;
  }
}

// Held as int64_t because i32() takes that type.
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr uint64_t kUint64Max = std::numeric_limits<uint64_t>::max();

// Integers and floats follow different rules when the value does not fit. An integer keeps its low
// bits: 300 is 0x12C, so a uint8 gets 0x2C, which is 44, and 0x18000 leaves 0x8000, which read as
// int16 is -32768. A float is cut toward zero and then clamped to the range of the destination:
// 300.7 gives 255 and -1.5 gives 0.
TEST(Store, NumericConversions) {
  const double nan = std::nan("");
  // NaN becomes 0 in an integer. The largest uint64 has no exact double and rounds up to 2^64,
  // hence the expected 18446744073709551616.0. A Float32 value is kept as a double that has been
  // rounded to float precision, so its expected value is double(0.1f), not 0.1, and 1e300 turns
  // into infinity.
  const Case cases[] = {
      {"int32 into int64", i32(5), basic(Kind::Int64), i64(5), ""},
      {"int32 into uint8", i32(5), basic(Kind::Uint8), u8(5), ""},
      {"int32 into float64", i32(5), basic(Kind::Float64), f64(5.0), ""},
      {"negative into uint8 keeps low bits", i32(-1), basic(Kind::Uint8), u8(255), ""},
      {"negative into uint64", i32(-1), basic(Kind::Uint64), u64(kUint64Max), ""},
      {"300 into uint8", i32(300), basic(Kind::Uint8), u8(44), ""},
      {"uint32 into int16 reinterprets", u32(0x18000), basic(Kind::Int16), Value(basic(Kind::Int16), int64_t{-32768}), ""},
      {"int64 into int32 keeps low bits", i64(0x100000005), basic(Kind::Int32), i32(5), ""},
      {"uint64 max into int64", u64(kUint64Max), basic(Kind::Int64), i64(-1), ""},
      {"uint64 max into float64", u64(kUint64Max), basic(Kind::Float64), f64(18446744073709551616.0), ""},
      {"int32 into machine word", i32(-7), basic(Kind::Int), Value(basic(Kind::Int), int64_t{-7}), ""},
      // A number is not a descriptor: only one the transport received becomes a UnixFD (a
      // peer's integer, or an index nothing replaced, would name one of our own).
      {"int32 into UnixFD", i32(3), types::unixFD(), {},
       "dbus.Store: type mismatch: cannot convert int32 to dbus.UnixFD"},
      {"UnixFDIndex into UnixFD", Value(types::unixFDIndex(), uint64_t{0}), types::unixFD(), {},
       "dbus.Store: type mismatch: cannot convert dbus.UnixFDIndex to dbus.UnixFD"},
      {"UnixFD into UnixFD", Value(types::unixFD(), int64_t{3}), types::unixFD(), Value(types::unixFD(), int64_t{3}), ""},
      {"UnixFDIndex into uint32", Value(types::unixFDIndex(), uint64_t{2}), basic(Kind::Uint32), u32(2), ""},
      {"float truncates", f64(3.9), basic(Kind::Int32), i32(3), ""},
      {"negative float truncates toward zero", f64(-3.9), basic(Kind::Int32), i32(-3), ""},
      {"large float saturates", f64(1e20), basic(Kind::Int32), i32(kInt32Max), ""},
      {"large negative float saturates", f64(-1e20), basic(Kind::Int32), i32(kInt32Min), ""},
      {"negative float into unsigned", f64(-1.5), basic(Kind::Uint8), u8(0), ""},
      {"float past uint8", f64(300.7), basic(Kind::Uint8), u8(255), ""},
      {"float past uint64", f64(1e30), basic(Kind::Uint64), u64(kUint64Max), ""},
      {"float past int64", f64(1e19), basic(Kind::Int64), i64(std::numeric_limits<int64_t>::max()), ""},
      {"NaN into integer", f64(nan), basic(Kind::Int64), i64(0), ""},
      {"float into float32 rounds", f64(0.1), basic(Kind::Float32), Value(basic(Kind::Float32), double(0.1f)), ""},
      {"float past float32", f64(1e300), basic(Kind::Float32),
       Value(basic(Kind::Float32), std::numeric_limits<double>::infinity()), ""},
  };
  for (const Case& c : cases) run(c);
}

// An integer stored into text becomes the UTF-8 form of that code point, not its digits: 5 gives
// the single byte 0x05 and 0xE9 gives C3 A9. Negative numbers, surrogates and numbers past
// 0x10FFFF give U+FFFD, which is EF BF BD. The range test must look at the full number before any
// narrowing: 0x100000041 would otherwise lose its upper bits and come out as "A".
TEST(Store, TextConversions) {
  // Text to bytes copies the bytes unchanged, including the invalid 0xFF, whereas text to a list
  // of int32 decodes it: 'h', 0xE9, and 0xFFFD in place of the bad byte. The reverse direction,
  // bytes into text, is refused.
  const Case cases[] = {
      {"text into ObjectPath", str("/a/b"), types::objectPath(), path("/a/b"), ""},
      {"ObjectPath into text", path("/a"), types::string(), str("/a"), ""},
      {"int32 5 into text", i32(5), types::string(), str("\x05"), ""},
      {"code point A", i32(0x41), types::string(), str("A"), ""},
      {"two-byte code point", u8(0xE9), types::string(), str("\xC3\xA9"), ""},
      {"three-byte code point", i32(0x20AC), types::string(), str("\xE2\x82\xAC"), ""},
      {"four-byte code point", u32(0x1F600), types::string(), str("\xF0\x9F\x98\x80"), ""},
      {"negative code point", i32(-1), types::string(), str("\xEF\xBF\xBD"), ""},
      {"surrogate", i32(0xD800), types::string(), str("\xEF\xBF\xBD"), ""},
      {"past U+10FFFF", i32(0x110000), types::string(), str("\xEF\xBF\xBD"), ""},
      {"huge unsigned", u64(0x100000041), types::string(), str("\xEF\xBF\xBD"), ""},
      {"int32 into ObjectPath", i32(0x41), types::objectPath(), path("A"), ""},
      {"text into bytes", str("h\xC3\xA9\xFF"), types::bytes(), bytes("h\xC3\xA9\xFF"), ""},
      {"text into code points", str("h\xC3\xA9\xFF"), Type::listOf(basic(Kind::Int32)),
       list("ai", {i32('h'), i32(0xE9), i32(0xFFFD)}), ""},
      {"bytes into text", bytes("hi"), types::string(), {},
       "dbus.Store: type mismatch: slice: cannot store a value of []uint8 into string"},
      {"text into number", str("5"), basic(Kind::Int32), {},
       "dbus.Store: type mismatch: cannot convert string to int32"},
      {"text into list of texts", str("a"), MUST(typeFor("as")), {},
       "dbus.Store: type mismatch: cannot convert string to []string"},
      {"float into text", f64(65), types::string(), {},
       "dbus.Store: type mismatch: cannot convert float64 to string"},
  };
  for (const Case& c : cases) run(c);
}

// Bool and Signature do not take part in the scalar conversions: a bool does not become a number
// or the other way round, and a signature does not become text although an object path does.
// Records convert by their fields, so Pair fits PairCopy but not Triple.
TEST(Store, OtherScalarsAndDeclaredTypes) {
  const Case cases[] = {
      {"bool", boolean(true), basic(Kind::Bool), boolean(true), ""},
      {"bool into int32", boolean(true), basic(Kind::Int32), {},
       "dbus.Store: type mismatch: cannot convert bool to int32"},
      {"int32 into bool", i32(1), basic(Kind::Bool), {}, "dbus.Store: type mismatch: cannot convert int32 to bool"},
      {"signature", sig("a{sv}"), types::signature(), sig("a{sv}"), ""},
      {"signature into text", sig("i"), types::string(), {},
       "dbus.Store: type mismatch: cannot convert dbus.Signature to string"},
      {"record into record with the same fields", toValue(Pair{"a", 1}), typeOf<PairCopy>(),
       toValue(PairCopy{"a", 1}), ""},
      {"record into other record", toValue(Pair{"a", 1}), typeOf<Triple>(), {},
       "dbus.Store: type mismatch: cannot convert Pair to Triple"},
  };
  for (const Case& c : cases) run(c);
}

// A variant source is opened once and its content is then stored by the ordinary rules, so a held
// uint8 still converts to int32. With two levels the inner variant remains: an int32 destination
// refuses it, and an any-value receives it as a variant. A Variant destination works the other way
// and wraps a plain source.
TEST(Store, Variants) {
  // An empty variant opens to nothing, which error texts call "any"; an any-value accepts that, an
  // int32 does not. Making a variant needs a type that D-Bus has a signature for, and int8 has
  // none because the D-Bus byte is unsigned.
  const Case cases[] = {
      {"variant into int32", var(i32(7)), basic(Kind::Int32), i32(7), ""},
      {"variant holding uint8 into int32", var(u8(7)), basic(Kind::Int32), i32(7), ""},
      {"int32 into Variant", i32(7), types::variant(), toValue(MakeVariantOf(int32_t{7})), ""},
      {"variant into Variant", var(u32(7)), types::variant(), var(u32(7)), ""},
      {"variant in variant into int32", var(var(i32(7))), basic(Kind::Int32), {},
       "dbus.Store: type mismatch: cannot convert dbus.Variant to int32"},
      {"variant into any-value is unwrapped", var(i32(7)), Type::any(), i32(7), ""},
      {"variant in variant into any-value", var(var(i32(7))), Type::any(), var(i32(7)), ""},
      {"int32 into any-value", i32(7), Type::any(), i32(7), ""},
      {"empty variant into int32", Value(types::variant(), Variant()), basic(Kind::Int32), {},
       "dbus.Store: type mismatch: cannot convert any to int32"},
      {"empty variant into any-value", Value(types::variant(), Variant()), Type::any(), Value(), ""},
      {"text variant into ObjectPath", var(str("/x")), types::objectPath(), path("/x"), ""},
      {"variant of list into list", var(list("as", {str("a")})), MUST(typeFor("as")), list("as", {str("a")}), ""},
      // One level only: the held map is not walked, so its variants do not convert.
      {"variant of a{sv} into map of any-values", var(dict("a{sv}", {{str("a"), var(i32(1))}})),
       Type::mapOf(types::string(), Type::any()), {},
       "dbus.Store: type mismatch: cannot convert map[string]dbus.Variant to map[string]any"},
      {"nothing into Variant", Value(), types::variant(), {}, "dbus: invalid type any"},
      {"value without a signature into Variant", Value(basic(Kind::Int8), int64_t{1}), types::variant(), {},
       "dbus: invalid type int8"},
  };
  for (const Case& c : cases) run(c);

  // The table compares error text only. This store also pins the error's type, so that callers can
  // tell it from a type mismatch by InvalidTypeError.
  Value slot;
  Err err = storeValue(types::variant(), slot, Value());
  ASSERT_TRUE(err.as<InvalidTypeError>());
}

// The number of elements must equal the number of participating fields. In the error text "need"
// is the source's count and "have" the destination's: (si) into Triple reads need 2 have 3, (sii)
// into Pair need 3 have 2.
TEST(Store, Structures) {
  // A structure is an ordinary list of any-values without a record type behind it. That is why
  // wrapping it in a Variant yields the signature "av" and not "(si)".
  const Value si = structure({str("a"), i32(1)});
  // Fields are stored one after another. With the elements swapped, the 1 still goes into S as a
  // code point, so the reported error comes from the second field, text into int32. Storing a
  // whole structure into an any-value keeps its variants, but a record field that is an any-value
  // is a store of its own and unwraps the variant given to it.
  const Case cases[] = {
      {"(si) into record", si, typeOf<Pair>(), toValue(Pair{"a", 1}), ""},
      {"(si) into record with left-out fields", si, typeOf<Sparse>(), toValue(Sparse{"a", 0, 1, 0}), ""},
      {"(si) into record of three", si, typeOf<Triple>(), {},
       "dbus.Store: type mismatch: destination struct does not have enough fields need: 2 have: 3"},
      {"(sii) into record of two", structure({str("a"), i32(1), i32(2)}), typeOf<Pair>(), {},
       "dbus.Store: type mismatch: destination struct does not have enough fields need: 3 have: 2"},
      {"field that does not convert", structure({i32(1), str("a")}), typeOf<Pair>(), {},
       "dbus.Store: type mismatch: cannot convert string to int32"},
      {"fields convert", structure({str("a"), u8(9)}), typeOf<Pair>(), toValue(Pair{"a", 9}), ""},
      {"(s(si)) into nested record", structure({str("n"), si}), typeOf<Nested>(), toValue(Nested{"n", {"a", 1}}),
       ""},
      {"variant field into any-value field is unwrapped", structure({str("a"), var(i32(5))}), typeOf<Loose>(),
       toValue(Loose{"a", i32(5)}), ""},
      {"(si) into Variant", si, types::variant(), varSig("av", si), ""},
      {"(sv) into any-value keeps variants", structure({str("a"), var(i32(5))}), Type::any(),
       structure({str("a"), var(i32(5))}), ""},
      {"structure into list of any-values", si, types::anyList(), si, ""},
      {"structure into list of int32", structure({i32(1)}), MUST(typeFor("ai")), {},
       "dbus.Store: type mismatch: slice: cannot convert a value of []any into []int32"},
      {"structure into text", si, types::string(), {},
       "dbus.Store: type mismatch: slice: cannot store a value of []any into string"},
      {"a(si) into list of records", list("a(si)", {si, structure({str("b"), i32(2)})}), typeOf<std::vector<Pair>>(),
       toValue(std::vector<Pair>{{"a", 1}, {"b", 2}}), ""},
      {"a(si) into list of records of three", list("a(si)", {si}), typeOf<std::vector<Triple>>(), {},
       "dbus.Store: type mismatch: destination struct does not have enough fields need: 2 have: 3"},
      {"list of texts into record", list("as", {str("a"), str("b")}), typeOf<Pair>(), {},
       "dbus.Store: type mismatch: slice: cannot store a value of []string into Pair"},
  };
  for (const Case& c : cases) run(c);
}

// The two map types are checked before the entries, so the error names whole map types, and an
// empty map is refused by an int32 or a list just like a full one. Keys are converted as well as
// values: object paths become text.
TEST(Store, Maps) {
  // The two entries hold different types, so one typed map could not take them both without
  // variants or any-values.
  const Value sv = dict("a{sv}", {{str("n"), var(i32(1))}, {str("s"), var(str("x"))}});
  const Type* anyMap = Type::mapOf(types::string(), Type::any());
  // The unwrapped form changes its type along with its values: the value type turns from variant
  // to any.
  const Value unwrapped = Value(anyMap, Value::Entries{{str("n"), i32(1)}, {str("s"), str("x")}});
  // In the colliding case 0x100000001 keeps its low 32 bits, which are 1, and so meets the key 1
  // that is already stored; its value 20 replaces 10. A variant value is not opened to fit an
  // int32 map, unlike a single variant stored into an int32.
  const Case cases[] = {
      {"a{sv} into map of any-values", sv, anyMap, unwrapped, ""},
      {"a{sv} into any-value", sv, Type::any(), unwrapped, ""},
      {"a{sv} into map of variants", sv, typeOf<std::map<std::string, Variant>>(),
       toValue(std::map<std::string, Variant>{{"n", MakeVariantOf(int32_t{1})}, {"s", MakeVariantOf(std::string("x"))}}),
       ""},
      {"a{sv} into map of int32", sv, typeOf<std::map<std::string, int32_t>>(), {},
       "dbus.Store: type mismatch: map: cannot convert a value of map[string]dbus.Variant into map[string]int32"},
      {"a{sv} into Variant", sv, types::variant(), varSig("a{sv}", sv), ""},
      {"a{si} into map of int64", dict("a{si}", {{str("a"), i32(1)}}), typeOf<std::map<std::string, int64_t>>(),
       toValue(std::map<std::string, int64_t>{{"a", 1}}), ""},
      {"a{os} keys convert to text", dict("a{os}", {{path("/a"), str("x")}}), typeOf<std::map<std::string, std::string>>(),
       toValue(std::map<std::string, std::string>{{"/a", "x"}}), ""},
      {"a{ss} into map of int32", dict("a{ss}", {{str("a"), str("1")}}), typeOf<std::map<std::string, int32_t>>(), {},
       "dbus.Store: type mismatch: map: cannot convert a value of map[string]string into map[string]int32"},
      {"a{si} into int32", dict("a{si}", {}), basic(Kind::Int32), {},
       "dbus.Store: type mismatch: map: cannot store a value of map[string]int32 into int32"},
      {"a{si} into list", dict("a{si}", {}), MUST(typeFor("ai")), {},
       "dbus.Store: type mismatch: map: cannot store a value of map[string]int32 into []int32"},
      {"a{s(si)} into map of records", dict("a{s(si)}", {{str("k"), structure({str("a"), i32(1)})}}),
       typeOf<std::map<std::string, Pair>>(), toValue(std::map<std::string, Pair>{{"k", {"a", 1}}}), ""},
      // Keys that become equal after conversion: the later entry wins.
      {"colliding converted keys", dict("a{xi}", {{i64(1), i32(10)}, {i64(0x100000001), i32(20)}}),
       typeOf<std::map<uint32_t, int32_t>>(), toValue(std::map<uint32_t, int32_t>{{1, 20}}), ""},
  };
  for (const Case& c : cases) run(c);
}

TEST(Store, VariantDestinationRebuildsNestedVariants) {
  // A variant inside a typed list gets its signature derived again: a structure becomes av.
  const Value si = structure({str("a"), i32(1)});
  Value slot;
  // The outer signature stays "av". Of the two elements, the first changes from "(si)" to "av",
  // and the uint8 one comes out as it went in because its signature was already the derived one.
  ASSERT_NO_ERR(storeValue(types::variant(), slot, list("av", {varSig("(si)", si), var(u8(3))})));
  EXPECT_EQ(slot, varSig("av", list("av", {varSig("av", si), var(u8(3))})));

  // The slot still holds the list variant from the store above; it is replaced as a whole, not
  // merged with.
  ASSERT_NO_ERR(storeValue(types::variant(), slot, dict("a{sv}", {{str("k"), varSig("(si)", si)}})));
  EXPECT_EQ(slot, varSig("a{sv}", dict("a{sv}", {{str("k"), varSig("av", si)}})));
}

TEST(Store, VariantElementsIntoVariantSlots) {
  // An element variant is unwrapped and a variant made again of what it holds, with the
  // signature of the held value's type: unchanged when that is the variant's own.
  const Type* variants = typeOf<std::map<std::string, Variant>>();
  const Value si = structure({str("a"), i32(1)});
  // Puts the variant under test inside a map with one entry, so that the case goes through the
  // element path and not through a store of a single variant.
  auto one = [&](Value v) { return dict("a{sv}", {{str("k"), std::move(v)}}); };
  // In the disagreeing case the signature "ai" is dropped and "i" is derived from the int32.
  // Opening a variant in a variant leaves a variant, which is not wrapped again, so one level is
  // lost. An empty variant has no held type to derive a signature from and fails the store.
  const Case cases[] = {
      {"int32", one(var(i32(1))), variants, one(var(i32(1))), ""},
      {"list of texts", one(var(list("as", {str("a")}))), variants, one(var(list("as", {str("a")}))), ""},
      {"signature", one(var(sig("ai"))), variants, one(var(sig("ai"))), ""},
      {"structure becomes av", one(varSig("(si)", si)), variants, one(varSig("av", si)), ""},
      {"signature that disagrees with the value", one(varSig("ai", i32(1))), variants, one(var(i32(1))), ""},
      {"variant in variant loses a level", one(var(var(i32(1)))), variants, one(var(i32(1))), ""},
      {"variants inside are rebuilt", one(var(list("av", {varSig("(si)", si)}))), variants,
       one(var(list("av", {varSig("av", si)}))), ""},
      {"empty variant", one(Value(types::variant(), Variant())), variants, {}, "dbus: invalid type any"},
      {"list of variants", list("av", {varSig("(si)", si), var(str("x"))}), typeOf<std::vector<Variant>>(),
       list("av", {varSig("av", si), var(str("x"))}), ""},
  };
  for (const Case& c : cases) run(c);
}

TEST(Store, RepeatedMapKeys) {
  // Into an empty map and into one with entries: a repeated key keeps the place of its
  // first entry and takes the value of its last.
  const Value src = dict("a{si}", {{str("b"), i32(1)}, {str("a"), i32(2)}, {str("b"), i32(3)}});
  const Type* t = typeOf<std::map<std::string, int32_t>>();
  Value slot = Value::zero(t);
  ASSERT_NO_ERR(storeValue(t, slot, src));
  EXPECT_EQ(slot, Value(t, Value::Entries{{str("b"), i32(3)}, {str("a"), i32(2)}}));
  // Entries already in the slot keep their places: "a" is overwritten where it stands, "c" is not
  // in the source and stays at 9, and "b" is appended.
  slot = Value(t, Value::Entries{{str("a"), i32(9)}, {str("c"), i32(9)}});
  ASSERT_NO_ERR(storeValue(t, slot, src));
  EXPECT_EQ(slot, Value(t, Value::Entries{{str("a"), i32(2)}, {str("c"), i32(9)}, {str("b"), i32(3)}}));

  // NaN keys never equal each other; -0 and +0 are one key.
  const Type* ft = typeOf<std::map<double, int32_t>>();
  const double nan = std::nan("");
  slot = Value::zero(ft);
  // The source has four entries and the result three: the two NaN entries both stay, while 0.0
  // finds the earlier -0.0 at index 1 and changes its value from 2 to 4.
  ASSERT_NO_ERR(storeValue(ft, slot, dict("a{di}", {{f64(nan), i32(1)}, {f64(-0.0), i32(2)}, {f64(nan), i32(3)},
                                                   {f64(0.0), i32(4)}})));
  ASSERT_EQ(slot.entries().size(), 3u);
  EXPECT_EQ(slot.entries()[1].value, i32(4));

  // Many keys, out of order, with repeats.
  Value::Entries many;
  // i % 20 walks from 'z' down to 'g' twice, so each of the 20 keys appears at i and again at i +
  // 20. For 'z' that is 0 and 20, for 'g' 19 and 39; the later numbers are the expected values,
  // and the order stays descending because entries are not sorted.
  for (int i = 0; i < 40; ++i) many.push_back({str(std::string(1, static_cast<char>('z' - i % 20))), i32(i)});
  slot = Value::zero(t);
  ASSERT_NO_ERR(storeValue(t, slot, Value(MUST(typeFor("a{si}")), many)));
  ASSERT_EQ(slot.entries().size(), 20u);
  EXPECT_EQ(slot.entries()[0], (Entry{str("z"), i32(20)}));
  EXPECT_EQ(slot.entries()[19], (Entry{str("g"), i32(39)}));
}

TEST(Store, AnyValueDestinationUnwrapsRecursively) {
  // Variants in typed lists and maps are replaced by what they hold, at every level.
  const Value nested = list("av", {var(list("av", {var(i32(1))})), var(dict("a{sv}", {{str("k"), var(u8(2))}}))});
  Value slot;
  ASSERT_NO_ERR(storeValue(Type::any(), slot, nested));
  // The container types change too: av becomes a list of any-values and a{sv} a map from text to
  // any-values. The scalars keep their types, so the 2 is still a uint8.
  const Value want(types::anyList(),
                   Value::List{Value(types::anyList(), Value::List{i32(1)}),
                               Value(Type::mapOf(types::string(), Type::any()), Value::Entries{{str("k"), u8(2)}})});
  EXPECT_EQ(slot, want);
}

// Lists convert element by element under the integer rules: 263 is 0x107 and leaves the byte 7, -1
// leaves 0xFF, and a byte 0xFF read into an int32 is 255, not -1. As with maps, the types decide
// first, so an empty list is still refused by an int32.
TEST(Store, Lists) {
  // A list does not go into a fixed array even when the lengths agree, and two fixed arrays must
  // have equal lengths. Records in a list have known fields, so a vector of Pair wrapped in a
  // Variant gets "a(si)", where bare structures would be described as "av".
  const Case cases[] = {
      {"ai into list of int64", list("ai", {i32(1), i32(-2)}), typeOf<std::vector<int64_t>>(),
       toValue(std::vector<int64_t>{1, -2}), ""},
      {"ai into list of bytes", list("ai", {i32(263), i32(-1)}), types::bytes(), bytes("\x07\xff"), ""},
      {"ay into list of bytes", bytes("\x01\x02"), types::bytes(), bytes("\x01\x02"), ""},
      {"ay into list of int32", bytes("\x01\xff"), MUST(typeFor("ai")), list("ai", {i32(1), i32(255)}), ""},
      {"aay into list of byte lists", list("aay", {bytes("ab"), bytes("")}), typeOf<std::vector<std::vector<uint8_t>>>(),
       toValue(std::vector<std::vector<uint8_t>>{{'a', 'b'}, {}}), ""},
      {"as into list of int32", list("as", {str("1")}), MUST(typeFor("ai")), {},
       "dbus.Store: type mismatch: slice: cannot convert a value of []string into []int32"},
      // A text converts to bytes, but a list of texts does not convert to a list of byte lists.
      {"as into list of byte lists", list("as", {str("a")}), MUST(typeFor("aay")), {},
       "dbus.Store: type mismatch: slice: cannot convert a value of []string into [][]uint8"},
      {"av into list of int32", list("av", {var(i32(1))}), MUST(typeFor("ai")), {},
       "dbus.Store: type mismatch: slice: cannot convert a value of []dbus.Variant into []int32"},
      {"av into list of any-values", list("av", {var(i32(1)), var(str("x"))}), types::anyList(),
       structure({i32(1), str("x")}), ""},
      {"av into Variant", list("av", {var(i32(1))}), types::variant(), varSig("av", list("av", {var(i32(1))})), ""},
      {"ai into Variant", list("ai", {i32(1)}), types::variant(), varSig("ai", list("ai", {i32(1)})), ""},
      {"ai into any-value", list("ai", {i32(1)}), Type::any(), list("ai", {i32(1)}), ""},
      {"as into fixed array", list("as", {str("a")}), typeOf<std::array<std::string, 1>>(), {},
       "dbus.Store: type mismatch: slice: cannot store a value of []string into [1]string"},
      {"fixed array into fixed array", toValue(std::array<int32_t, 2>{1, 2}), typeOf<std::array<int64_t, 2>>(),
       toValue(std::array<int64_t, 2>{1, 2}), ""},
      {"fixed arrays of different lengths", toValue(std::array<int32_t, 1>{1}), typeOf<std::array<int32_t, 2>>(), {},
       "dbus.Store: type mismatch: slices are different lengths need: 1 have: 2"},
      {"list into int32", list("ai", {}), basic(Kind::Int32), {},
       "dbus.Store: type mismatch: slice: cannot store a value of []int32 into int32"},
      {"ag into list of signatures", list("ag", {sig("s")}), typeOf<std::vector<Signature>>(),
       list("ag", {sig("s")}), ""},
      {"a{sg} into map of signatures", dict("a{sg}", {{str("k"), sig("i")}}), typeOf<std::map<std::string, Signature>>(),
       dict("a{sg}", {{str("k"), sig("i")}}), ""},
      {"list of records into Variant", toValue(std::vector<Pair>{{"a", 1}}), types::variant(),
       varSig("a(si)", toValue(std::vector<Pair>{{"a", 1}})), ""},
  };
  for (const Case& c : cases) run(c);
}

// ---- the typed front end ----------------------------------------------------------------

TEST(StoreTyped, DecodedValuesIntoVariables) {
  int64_t x = 0;
  uint8_t b = 0;
  double d = 0;
  std::string s;
  // The same int32 goes to four variables, and each is converted by its own type; the string
  // receives the character with code 5, not the text "5".
  ASSERT_NO_ERR(Store({i32(5), i32(5), i32(5), i32(5)}, x, b, d, s));
  EXPECT_EQ(x, 5);
  EXPECT_EQ(b, 5);
  EXPECT_EQ(d, 5.0);
  EXPECT_EQ(s, "\x05");

  ObjectPath p;
  std::vector<uint8_t> raw;
  Variant v;
  int32_t i = 0;
  // Two opposite steps in one call: the plain 7 is wrapped to fit the Variant, and the variant
  // holding 8 is opened to fit the int32.
  ASSERT_NO_ERR(Store({str("/a"), str("hi"), i32(7), var(i32(8))}, p, raw, v, i));
  EXPECT_EQ(p, ObjectPath("/a"));
  EXPECT_EQ(raw, (std::vector<uint8_t>{'h', 'i'}));
  EXPECT_EQ(v.signature().String(), "i");
  EXPECT_EQ(i, 8);

  std::vector<Pair> pairs;
  std::map<std::string, Value> props;
  // The properties arrive as variants, but a map of Value has any-values as its value type, so the
  // caller reads u32(3) directly, without a variant around it.
  ASSERT_NO_ERR(Store({list("a(si)", {structure({str("a"), i32(1)})}), dict("a{sv}", {{str("k"), var(u32(3))}})},
                     pairs, props));
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].S, "a");
  EXPECT_EQ(pairs[0].I, 1);
  EXPECT_EQ(props.at("k"), u32(3));
}

// The counts are compared before anything is stored, so a keeps 1 even though the first source
// would have fitted. No sources and no destinations count as a match.
TEST(StoreTyped, LengthMismatch) {
  int32_t a = 1;
  Err err = Store({i32(5), i32(6)}, a);
  EXPECT_EQ(err.message(), "dbus.Store: length mismatch");
  EXPECT_EQ(a, 1);
  EXPECT_EQ(Store({}, a).message(), "dbus.Store: length mismatch");
  EXPECT_NO_ERR(Store({}));
}

// Destinations are filled from left to right and there is no rollback: a already has its new value
// when the bool is refused by b, and c is not reached.
TEST(StoreTyped, FailureKeepsEarlierDestinationsAndLeavesTheRest) {
  int32_t a = 0, c = 0;
  std::string b = "old";
  Err err = Store({i32(1), boolean(true), i32(3)}, a, b, c);
  EXPECT_EQ(err.message(), "dbus.Store: type mismatch: cannot convert bool to string");
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, "old");
  EXPECT_EQ(c, 0);
}

// A vector that is longer than the source is an error and stays as it was; a shorter one grows and
// one of equal length is overwritten. Callers that reuse a vector must therefore clear it first if
// the next list may be shorter. Byte lists follow the same rule.
TEST(StoreTyped, ListLengthRules) {
  const Value two = list("as", {str("a"), str("b")});
  std::vector<std::string> longer{"x", "y", "z"};
  EXPECT_EQ(Store({two}, longer).message(),
            "dbus.Store: type mismatch: slices are different lengths need: 2 have: 3");
  EXPECT_EQ(longer, (std::vector<std::string>{"x", "y", "z"}));

  std::vector<std::string> shorter{"x"};
  ASSERT_NO_ERR(Store({two}, shorter));
  EXPECT_EQ(shorter, (std::vector<std::string>{"a", "b"}));

  std::vector<std::string> same{"x", "y"};
  ASSERT_NO_ERR(Store({two}, same));
  EXPECT_EQ(same, (std::vector<std::string>{"a", "b"}));

  std::vector<uint8_t> raw{1, 2, 3};
  EXPECT_EQ(Store({bytes("ab")}, raw).message(),
            "dbus.Store: type mismatch: slices are different lengths need: 2 have: 3");
}

// Store fills a variable straight from a source of the variable's own type; that must
// give what the storing steps give through a slot.
template <class T>
void sameAsSteps(const Value& src, T dest) {
  // Both paths must start from the same contents. The copy has to be independent of dest, so a T
  // that holds a shared_ptr does not suit this helper: both paths would write to one object.
  T viaSteps = dest;
  // The slot starts with the variable's present value, not with zero, because the list length rule
  // and the merging of maps depend on it.
  Value slot = toValue(viaSteps);
  Err stepsErr = storeValue(typeOf<T>(), slot, src);
  // After a failed store the slot may hold a partial result. It is not copied back, since the
  // typed form is expected to leave the variable unchanged.
  if (!stepsErr) fromValue(slot, viaSteps);
  Err err = Store({src}, dest);
  EXPECT_EQ(err.message(), stepsErr.message()) << typeOf<T>()->name();
  EXPECT_EQ(toValue(dest), toValue(viaSteps)) << typeOf<T>()->name();
}

// The destinations start out shorter than, equal to and longer than the source, so the growing,
// overwriting and refusing outcomes are all compared. For the longer ones both paths must report
// the same error and leave the old contents.
TEST(StoreTyped, SameTypeSourcesGiveWhatTheStepsGive) {
  sameAsSteps(str("x"), std::string("old"));
  sameAsSteps(i32(-3), int32_t{7});
  sameAsSteps(path("/p"), ObjectPath("/q"));
  sameAsSteps(sig("a{sv}"), Signature());
  sameAsSteps(bytes("abc"), std::vector<uint8_t>{9});
  sameAsSteps(bytes("abc"), std::vector<uint8_t>{9, 9, 9, 9});
  const Value two = list("as", {str("a"), str("b")});
  sameAsSteps(two, std::vector<std::string>{});
  sameAsSteps(two, std::vector<std::string>{"x", "y"});
  sameAsSteps(two, std::vector<std::string>{"x", "y", "z"});
  sameAsSteps(toValue(Pair{"a", 1}), Pair{"b", 2});
  sameAsSteps(toValue(std::vector<Pair>{{"a", 1}}), std::vector<Pair>{});
  // Not taken straight: nested lists, maps, variants.
  sameAsSteps(toValue(std::vector<std::vector<std::string>>{{"a"}}), std::vector<std::vector<std::string>>{{"x", "y"}});
  sameAsSteps(toValue(std::map<std::string, int32_t>{{"a", 1}}), std::map<std::string, int32_t>{{"b", 2}});
  sameAsSteps(toValue(std::vector<Variant>{MakeVariantOf(int32_t{1})}), std::vector<Variant>{});
}

// Maps merge where lists replace: "old" is not in the source and survives, "a" goes from 9 to 2,
// and "b" is added.
TEST(StoreTyped, MapEntriesAlreadyPresentStay) {
  std::map<std::string, int32_t> m{{"old", 1}, {"a", 9}};
  ASSERT_NO_ERR(Store({dict("a{si}", {{str("a"), i32(2)}, {str("b"), i32(3)}})}, m));
  EXPECT_EQ(m, (std::map<std::string, int32_t>{{"old", 1}, {"a", 2}, {"b", 3}}));
}

// The middle entry has one field where Pair needs two, so there is a good entry on either side of
// the failing one.
TEST(StoreTyped, FailedMapElementStopsAtOnce) {
  // The dynamic form shows the partial result; the typed form leaves the variable alone.
  const Value src = dict("a{s(si)}", {{str("a"), structure({str("x"), i32(1)})},
                                       {str("b"), structure({str("y")})},
                                       {str("c"), structure({str("z"), i32(3)})}});
  const Type* t = typeOf<std::map<std::string, Pair>>();
  Value slot = Value::zero(t);
  EXPECT_EQ(storeValue(t, slot, src).message(),
            "dbus.Store: type mismatch: destination struct does not have enough fields need: 1 have: 2");
  // Only "a" was stored before the failure; "c" would have fitted but was not tried.
  ASSERT_EQ(slot.entries().size(), 1u);
  EXPECT_EQ(slot.entries()[0].key, str("a"));

  std::map<std::string, Pair> m{{"keep", {"k", 0}}};
  // An Err is true when it holds an error. If "a" had leaked into the variable before the failure,
  // the map would have two entries.
  EXPECT_TRUE(Store({src}, m));
  EXPECT_EQ(m.size(), 1u);
}

// A null pointer gets a new object, and the value is converted to the pointed-to type, here from
// uint8 to int32.
TEST(StoreTyped, ReferencesAreFollowed) {
  std::shared_ptr<int32_t> p;
  ASSERT_NO_ERR(Store({u8(5)}, p));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, 5);

  auto existing = std::make_shared<int32_t>(1);
  // Remembers the address, to show that an existing object is written through and not replaced.
  // Other holders of the same shared_ptr therefore see the new value.
  int32_t* target = existing.get();
  ASSERT_NO_ERR(Store({i32(6)}, existing));
  EXPECT_EQ(existing.get(), target);
  EXPECT_EQ(*target, 6);

  Ref r;
  ASSERT_NO_ERR(Store({structure({i32(7)})}, r));
  ASSERT_TRUE(r.P);
  EXPECT_EQ(*r.P, 7);

  // The vector grows from empty, so its new element starts as a null pointer and needs an object
  // before the text can be stored.
  std::vector<std::shared_ptr<std::string>> list1;
  ASSERT_NO_ERR(Store({list("as", {str("a")})}, list1));
  ASSERT_EQ(list1.size(), 1u);
  EXPECT_EQ(*list1[0], "a");
}

// Each destination is a type paired with a slot, for callers that know the type only at run time.
// The first slot converts int32 to int64; the any-value slot receives the text without its
// variant.
TEST(StoreTyped, DynamicFormStoresIntoSlots) {
  Value a = Value::zero(basic(Kind::Int64));
  Value b;
  const StoreDest dests[] = {{basic(Kind::Int64), &a}, {Type::any(), &b}};
  ASSERT_NO_ERR(StoreValues({i32(3), var(str("x"))}, dests));
  EXPECT_EQ(a, i64(3));
  EXPECT_EQ(b, str("x"));
  EXPECT_EQ(StoreValues({i32(3)}, dests).message(), "dbus.Store: length mismatch");
}

// kindsAreCompatible looks at the outer kinds only: a list of texts and a list of int32 pass it,
// although the Lists cases show that this store is refused later. A variant or an any-value goes
// with both containers tried here, while a fixed array and a list count as different kinds.
TEST(StoreRules, CompatibilityAndConvertibility) {
  const Type* i32t = basic(Kind::Int32);
  EXPECT_TRUE(kindsAreCompatible(types::variant(), MUST(typeFor("ai"))));
  EXPECT_TRUE(kindsAreCompatible(Type::any(), MUST(typeFor("a{sv}"))));
  EXPECT_TRUE(kindsAreCompatible(MUST(typeFor("as")), MUST(typeFor("ai"))));
  EXPECT_FALSE(kindsAreCompatible(types::string(), MUST(typeFor("ay"))));
  EXPECT_FALSE(kindsAreCompatible(typeOf<std::array<int32_t, 1>>(), MUST(typeFor("ai"))));

  // isConvertibleTo also looks inside: a list of int64 converts to a list of int32, and a record
  // to a list of any-values but not to a list of texts. It says no for int32 to Variant although
  // that store works, so a false answer here does not mean that storeValue fails. A reference is
  // judged by the type it points to.
  EXPECT_TRUE(isConvertibleTo(typeOf<Pair>(), types::anyList()));
  EXPECT_FALSE(isConvertibleTo(typeOf<Pair>(), MUST(typeFor("as"))));
  EXPECT_TRUE(isConvertibleTo(MUST(typeFor("ax")), MUST(typeFor("ai"))));
  EXPECT_FALSE(isConvertibleTo(types::bytes(), types::string()));  // only setDest turns text into bytes
  EXPECT_FALSE(isConvertibleTo(i32t, types::variant()));
  EXPECT_TRUE(isConvertibleTo(Type::refTo(i32t), basic(Kind::Uint16)));
}

}  // namespace
}  // namespace dbus1
