// The wire encoder and decoder on exact bytes: layout and alignment, the decoder's
// checks, the depth limits and the errors.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbus1/wire/bridge.h"
#include "dbus1/wire/decoder.h"
#include "dbus1/wire/encoder.h"
#include "dbus1/wire/signature.h"
#include "dbus1/wire/variant.h"
#include "decoded_form.h"
#include "err_checks.h"
#include "hex.h"

namespace {

// The "-" tag on the third field keeps it off the wire: Plain{true, "x", 9} encodes as the bool
// and the text, and the 9 appears nowhere.
struct Plain {
  bool b = false;
  std::string s;
  int32_t skipped = 0;
};
// A record starts on an 8-byte boundary but takes only 5 bytes here, so a list of these shows the
// padding between elements and the lack of it after the last one.
struct Pair {
  int32_t i = 0;
  uint8_t y = 0;
};
// A set pointer encodes as the text it refers to, with no mark of the indirection; a null one is
// an encoding error.
struct WithPtr {
  std::shared_ptr<std::string> p;
};

}  // namespace

DBUS1_RECORD(Plain, dbus1::field("B", &Plain::b), dbus1::field("S", &Plain::s),
             dbus1::field("Skipped", &Plain::skipped, R"(dbus:"-")"));
DBUS1_RECORD(Pair, dbus1::field("I", &Pair::i), dbus1::field("Y", &Pair::y));
DBUS1_RECORD(WithPtr, dbus1::field("P", &WithPtr::p));

namespace dbus1 {
namespace {

using testhex::hex;
using testhex::norm;
using testhex::unhex;

const Type* u8() { return Type::basic(Kind::Uint8); }
const Type* i32() { return Type::basic(Kind::Int32); }

// Encodes the values as if the first byte stood at position `offset` of a message. Padding follows
// that position, yet the result holds only the bytes written: false at position 1 gives three
// padding bytes and then the four of the bool.
template <class... T>
std::string encodeHex(ByteOrder order, int64_t offset, const T&... values) {
  std::string out;
  encoder e = newEncoderAtOffset(out, offset, order);
  Err err = e.Encode(values...);
  EXPECT_NO_ERR(err);
  return hex(out);
}

// Returns only the error; the partial output is dropped with the local buffer.
template <class... T>
Err encodeErr(const T&... values) {
  std::string out;
  encoder e = newEncoder(out, nativeEndian);
  return e.Encode(values...);
}

// An error of another kind comes back as readable text, so a failed comparison shows what was
// really returned instead of dereferencing null.
std::string formatText(const Err& e) {
  const auto* f = e.as<FormatError>();
  return f ? f->text() : "not a FormatError: " + e.message();
}

// `pos` is the message position of the first byte of `bytes`, and the decoder aligns by it. A
// decoding error is reported without stopping the test, so the caller still gets whatever was
// returned.
Value::List decodeOk(std::string_view sig, std::string_view bytes, ByteOrder order = ByteOrder::Little,
                     int64_t pos = 0) {
  decoder d(bytes, order, pos);
  auto [values, err] = d.Decode(sig);
  EXPECT_NO_ERR(err) << sig << ": " << err.message();
  return values;
}

// Also checks that a failed decode hands out no values, not even those read before the failure.
Err decodeErr(std::string_view sig, std::string_view bytes, ByteOrder order = ByteOrder::Little) {
  decoder d(bytes, order);
  auto [values, err] = d.Decode(sig);
  EXPECT_TRUE(values.empty());
  return err;
}

constexpr ByteOrder LE = ByteOrder::Little;
constexpr ByteOrder BE = ByteOrder::Big;

TEST(Encoder, LayoutOfEveryKind) {
  std::map<std::string, Variant> sv{{"k", MakeVariantOf(int32_t{7})}};
  std::map<int32_t, std::string> is{{1, "a"}, {2, "b"}};
  struct Case {
    const char* what;
    std::string got;
    const char* want;
  };
  // Array lengths count from the first element: the padding between the length word and that
  // element is left out, the padding between elements is not. In "a{is} BE" each entry takes 4 + 4
  // + 2 = 10 bytes and the second starts 6 bytes later at a multiple of 8, so the length is 10 + 6
  // + 10 = 26, or 0x1a. In "records in a list" it is 5 + 3 + 5 = 13, or 0x0d.
  const Case cases[] = {
      {"bool after a byte", encodeHex(LE, 0, uint8_t{0xaa}, true), "aa 000000 01000000"},
      {"bool after a byte, BE", encodeHex(BE, 0, uint8_t{0xaa}, true), "aa 000000 00000001"},
      {"bool at position 1", encodeHex(LE, 1, false), "000000 00000000"},
      {"int16", encodeHex(LE, 0, uint8_t{1}, int16_t{-2}), "01 00 feff"},
      {"int16 BE", encodeHex(BE, 0, uint8_t{1}, int16_t{-2}), "01 00 fffe"},
      {"uint16 BE", encodeHex(BE, 0, uint16_t{0x1234}), "1234"},
      {"int32", encodeHex(LE, 0, int32_t{-1}), "ffffffff"},
      {"machine word keeps low 32 bits", encodeHex(LE, 0, Int{(1L << 32) + 5}), "05000000"},
      {"unsigned machine word", encodeHex(BE, 0, Uint{(1UL << 32) + 6}), "00000006"},
      {"uint64 after a byte", encodeHex(LE, 0, uint8_t{0xff}, uint64_t{0x0102030405060708}),
       "ff 00000000000000 0807060504030201"},
      {"int64 BE", encodeHex(BE, 0, int64_t{0x0102030405060708}), "0102030405060708"},
      {"float64", encodeHex(LE, 0, 1.5), "000000000000f83f"},
      {"float64 BE", encodeHex(BE, 0, -0.0), "8000000000000000"},
      {"text", encodeHex(LE, 0, std::string("hi")), "02000000 6869 00"},
      {"text with zero byte and bad UTF-8", encodeHex(LE, 0, std::string("a\0\xff", 3)), "03000000 6100ff 00"},
      {"object path", encodeHex(BE, 0, ObjectPath("/a")), "00000002 2f61 00"},
      {"signature", encodeHex(LE, 0, Signature::Unchecked("a{sv}")), "05 617b73767d 00"},
      {"variant", encodeHex(LE, 0, MakeVariantOf(int32_t{7})), "01 69 00 00 07000000"},
      {"variant at position 3", encodeHex(LE, 3, MakeVariantOf(uint8_t{9})), "01 79 00 09"},
      {"unix fd", encodeHex(LE, 0, UnixFD{3}), "03000000"},
      {"unix fd index", encodeHex(BE, 0, UnixFDIndex{4}), "00000004"},
      {"empty int64 list at 0", encodeHex(LE, 0, std::vector<int64_t>{}), "00000000 00000000"},
      {"empty int64 list at 4", encodeHex(LE, 4, std::vector<int64_t>{}), "00000000"},
      {"bytes", encodeHex(LE, 0, std::vector<uint8_t>{1, 2, 3}), "03000000 010203"},
      {"fixed byte array", encodeHex(LE, 0, std::array<uint8_t, 2>{1, 2}), "02000000 0102"},
      {"records in a list", encodeHex(LE, 0, std::vector<Pair>{{1, 2}, {3, 4}}),
       "0d000000 00000000 01000000 02 000000 03000000 04"},
      {"record skips hidden fields", encodeHex(LE, 0, Plain{true, "x", 9}), "01000000 01000000 7800"},
      {"reference field", encodeHex(LE, 0, WithPtr{std::make_shared<std::string>("z")}), "01000000 7a00"},
      {"a{sv}", encodeHex(LE, 0, sv), "10000000 00000000 01000000 6b00 016900 000000 07000000"},
      {"a{is} BE", encodeHex(BE, 0, is),
       "0000001a 00000000 00000001 00000001 6100 000000000000 00000002 00000001 6200"},
      {"list of any-values", encodeHex(LE, 0, std::vector<Value>{toValue(int32_t{1}), toValue(std::string("x"))}),
       "12000000 016900 00 01000000 017300 00 01000000 7800"},
      {"any-value holding a variant",
       encodeHex(LE, 0, std::vector<Value>{toValue(MakeVariantOf(uint8_t{5}))}), "07000000 017600 017900 05"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, norm(c.want)) << c.what;
}

// The position starts at the given 5, not at the six bytes already in the buffer. The first
// argument of padding() is a distance ahead of the position: 5 + 0 needs 3 bytes to reach 8, while
// 5 + 3 is already there and 5 + 1 is even.
TEST(Encoder, PaddingAndPosition) {
  std::string out = "prefix";
  encoder e = newEncoderAtOffset(out, 5, LE);
  EXPECT_EQ(e.pos(), 5);
  EXPECT_EQ(e.padding(0, 8), 3);
  EXPECT_EQ(e.padding(3, 8), 0);
  EXPECT_EQ(e.padding(1, 2), 0);
  // Moves from 5 to 8 with three zero bytes, appended after the existing text.
  e.align(4);
  EXPECT_EQ(e.pos(), 8);
  EXPECT_EQ(out, std::string("prefix\0\0\0", 9));
}

// The decoder returns a structure as a list of any-values, so encoding that result gives an array
// of variants, not the structure's bytes again. The length 0x0c covers 3 signature bytes, 1 of
// padding and 4 of int32, then 3 signature bytes and the byte itself.
TEST(Encoder, DecodedStructureGoesBackAsVariantArray) {
  std::string wire;
  ASSERT_NO_ERR(newEncoder(wire, LE).Encode(Pair{5, 6}));
  Value::List decoded = decodeOk("(iy)", wire);
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0].type(), types::anyList());
  EXPECT_EQ(encodeHex(LE, 0, decoded[0]), norm("0c000000 016900 00 05000000 017900 06"));
}

// Texts and paths handed over as temporaries are moved in: the variant must be the one a
// copy gives, signature and held type included.
TEST(Encoder, VariantsOfTemporaryTextsAndPaths) {
  const std::string text(40, 't');  // long enough to live on the heap
  const ObjectPath path("/a/" + std::string(40, 'p'));
  // The inner copy is the temporary that gets moved from; `text` stays whole for the comparison
  // below.
  const Variant fromText = MakeVariantOf(std::string(text));
  const Variant fromPath = MakeVariantOf(ObjectPath(path));
  EXPECT_EQ(fromText, MakeVariantOf(text));
  EXPECT_EQ(fromPath, MakeVariantOf(path));
  EXPECT_EQ(fromText.signature().String(), "s");
  EXPECT_EQ(fromPath.signature().String(), "o");
  EXPECT_EQ(fromPath.value().type(), types::objectPath());
}

TEST(Encoder, Errors) {
  auto invalidTypeName = [](const Err& e) {
    const auto* it = e.as<InvalidTypeError>();
    return it ? it->type()->name() : "not an InvalidTypeError: " + e.message();
  };
  // The map is empty, so the error comes from the key type alone. The decoder differs: it accepts
  // an empty a{bs} and refuses one with entries.
  EXPECT_EQ(invalidTypeName(encodeErr(std::map<bool, int32_t>{})), "map[bool]int32");
  const Type* sigKeys = Type::mapOf(types::signature(), i32());
  EXPECT_EQ(invalidTypeName(encodeErr(Value(sigKeys, Value::Entries{{toValue(Signature()), toValue(int32_t{1})}}))),
            "map[dbus.Signature]int32");
  // D-Bus has no signed 8-bit integer and no 32-bit float, so these are refused by type, both
  // alone and inside a list.
  EXPECT_EQ(invalidTypeName(encodeErr(int8_t{1})), "int8");
  EXPECT_EQ(invalidTypeName(encodeErr(std::vector<float>{1.0f})), "float32");
  EXPECT_EQ(invalidTypeName(encodeErr(Value())), "any");
  EXPECT_EQ(invalidTypeName(encodeErr(std::vector<Value>{Value()})), "any");
  EXPECT_EQ(invalidTypeName(encodeErr(std::vector<Value>{toValue(int8_t{1})})), "int8");
  // A signature's length is a single byte on the wire, so 255 is the largest that fits; the next
  // check covers that edge.
  EXPECT_EQ(formatText(encodeErr(Signature::Unchecked(std::string(256, 'y')))),
            "signature longer than 255 bytes");
  EXPECT_FALSE(encodeErr(Signature::Unchecked(std::string(255, 'y'))));
  EXPECT_EQ(encodeErr(Variant()).message(), "dbus: cannot encode a variant that holds nothing");
  EXPECT_EQ(encodeErr(WithPtr{}).message(), "dbus: cannot encode a reference to nothing");
  // Byte arrays carry their payload as a string, as nestedLists() builds them, so a list payload
  // does not fit this type even when it is empty.
  EXPECT_EQ(encodeErr(Value(types::bytes(), Value::List{})).message(),
            "dbus: value payload does not match its type");
  // A value of the wrong type in a typed slot.
  Value wrong(Type::listOf(i32()), Value::List{toValue(int64_t{1})});
  // The list declares int32 elements but holds an int64. The declared type rules, and the value is
  // not narrowed although 1 would fit.
  EXPECT_EQ(encodeErr(wrong).message(), "dbus: cannot encode a value of int64 as int32");

  // Bytes written before the failure stay.
  std::string out;
  EXPECT_TRUE(newEncoder(out, LE).Encode(uint8_t{1}, int8_t{2}));
  EXPECT_EQ(out, "\x01");
}

// ---- depth limits ------------------------------------------------------------------------

// n nested lists around the byte list {1}: a^n ay.
Value nestedLists(int n) {
  // The innermost list is itself an array, so the result has n + 1 array codes.
  Value v(types::bytes(), std::string("\x01"));
  for (int i = 0; i < n; ++i) v = Value(Type::listOf(v.type()), Value::List{v});
  return v;
}

// n nested dictionaries a{s a{s ... a{sy}}}, each with the one key "k".
Value nestedMaps(int n) {
  // Built from the inside out: each round makes the previous value the only entry of a new
  // dictionary, whose type is derived from that value.
  Value v(u8(), uint64_t{1});
  for (int i = 0; i < n; ++i) {
    v = Value(Type::mapOf(types::string(), v.type()), Value::Entries{{toValue(std::string("k")), v}});
  }
  return v;
}

// n variants nested in one another around the int32 7.
Value nestedVariants(int n) {
  Value v = toValue(int32_t{7});
  for (int i = 0; i < n; ++i) v = toValue(MUST(MakeVariant(v)));
  return v;
}

// Encodes the value, decodes it by the signature derived from it and expects an equal value. This
// suits only values whose type survives the trip: a structure would come back as a list of
// any-values. A fatal failure here leaves this helper, not the test that called it.
void roundTrips(const Value& v) {
  std::string wire;
  Err e = newEncoder(wire, LE).Encode(v);
  ASSERT_NO_ERR(e);
  Value::List back = decodeOk(MUST(SignatureOf(v)).String(), wire);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], v);
}

// The limit is 64 arrays: 63 wrappers around the byte list reach it and one more passes it. On the
// decoding side 65 codes already fail as a signature, hence the SignatureError in place of a
// FormatError.
TEST(DepthLimit, NestedLists) {
  roundTrips(nestedLists(63));  // 64 array codes
  EXPECT_EQ(formatText(encodeErr(nestedLists(64))), "input exceeds container depth limit");
  Err e = decodeErr(std::string(65, 'a') + "y", std::string(300, '\0'));
  ASSERT_TRUE(e.as<SignatureError>());
  EXPECT_EQ(e.as<SignatureError>()->Reason, "container nesting too deep");
}

// 32 dictionaries pass and 33 fail, against 64 for plain lists, which matches two levels for each
// dictionary: the array and its entry.
TEST(DepthLimit, NestedDictionaries) {
  roundTrips(nestedMaps(32));
  EXPECT_EQ(formatText(encodeErr(nestedMaps(33))), "input exceeds container depth limit");
  // 33 levels are a valid signature; the bytes are laid out by hand.
  std::string sig;
  for (int i = 0; i < 33; ++i) sig += "a{s";
  sig += "y" + std::string(33, '}');
  // The signature has to parse, or the decoder would fail on it and the depth check on the data
  // would go untested.
  ASSERT_FALSE(ParseSignature(sig).second);
  std::string wire;
  encoder e(wire, LE);
  // A std::function, because the lambda calls itself. Each call writes one dictionary with the key
  // "k": the array opens with 8-byte elements, the entry is aligned, and the value is the next
  // level, or the byte 1 at the innermost. The array is closed only after its contents, when its
  // length is known.
  std::function<void(encoder::Steps&, int)> level = [&](encoder::Steps& s, int n) {
    auto m = s.beginArray(8);
    s.align(8);
    s.encode(toValue(std::string("k")), types::string(), 0);
    if (n == 1) {
      s.putByte(1);
    } else {
      level(s, n - 1);
    }
    s.endArray(m);
  };
  ASSERT_NO_ERR(e.Run([&](encoder::Steps& s) { level(s, 33); }));
  EXPECT_EQ(formatText(decodeErr(sig, wire)), "input exceeds container depth limit");
}

TEST(DepthLimit, NestedVariants) {
  roundTrips(nestedVariants(64));
  EXPECT_EQ(formatText(encodeErr(nestedVariants(65))), "input exceeds container depth limit");
  // Any-values cost a level each through the variant they become.
  Value any = toValue(int32_t{7});
  // 64 arrays alone would fit, as NestedLists shows, so it is the variants around the elements
  // that go past the limit here.
  for (int i = 0; i < 64; ++i) any = Value(types::anyList(), Value::List{any});
  EXPECT_EQ(formatText(encodeErr(any)), "input exceeds container depth limit");

  // 63 variants holding variants, then one holding the int32.
  std::string wire;
  // Each step is a whole variant header: signature length 1, 'v' and a zero byte. A variant needs
  // no alignment, so the headers follow one another directly.
  for (int i = 0; i < 63; ++i) wire += unhex("017600");
  // The 63 headers take 189 bytes and this last one ends at 192, a multiple of 4, so the int32
  // follows with no padding.
  Value::List ok = decodeOk("v", wire + unhex("016900 07000000"));
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0], nestedVariants(64));
  // One more header moves the end to 195, so a padding byte is needed to bring the int32 to 196.
  wire += unhex("017600 016900 00 07000000");  // 65
  EXPECT_EQ(formatText(decodeErr("v", wire)), "input exceeds container depth limit");
}

// ---- decoder -----------------------------------------------------------------------------

TEST(Decoder, ValuesAndTypes) {
  struct Case {
    const char* sig;
    const char* hex;
    ByteOrder order;
    Value want;
  };
  // Values of the unsigned types are built here from a type and a uint64 payload, whatever their
  // width; the type pointer is what tells a "u" from a "y".
  const Type* u32 = Type::basic(Kind::Uint32);
  Value sv(Type::mapOf(types::string(), types::variant()),
           Value::Entries{{toValue(std::string("k")), toValue(MakeVariantOf(int32_t{7}))}});
  // Structures lose their type and come back as lists of any-values, as in "(iy)" and "a(y)". The
  // length of 9 in "a(y)" is 1 + 7 + 1: the second element waits for the next multiple of 8. An
  // empty array still has its padding, and an empty dictionary with bool keys is accepted because
  // no key is ever read.
  const Case cases[] = {
      {"y", "ff", LE, Value(u8(), uint64_t{255})},
      {"b", "00000001", BE, toValue(true)},
      {"n", "feff", LE, toValue(int16_t{-2})},
      {"q", "fffe", BE, toValue(uint16_t{0xfffe})},
      {"i", "ffffffff", LE, toValue(int32_t{-1})},
      {"u", "ffffffff", LE, Value(u32, uint64_t{0xffffffff})},
      {"x", "fffffffffffffffe", BE, toValue(int64_t{-2})},
      {"t", "0100000000000080", LE, toValue(uint64_t{0x8000000000000001})},
      {"d", "000000000000f83f", LE, toValue(1.5)},
      {"s", "03000000 6100ff 00", LE, toValue(std::string("a\0\xff", 3))},
      {"o", "00000002 2f61 00", BE, toValue(ObjectPath("/a"))},
      {"g", "02 6169 00", LE, toValue(Signature::Unchecked("ai"))},
      {"g", "00 00", LE, toValue(Signature())},
      {"h", "05000000", LE, toValue(UnixFDIndex{5})},
      {"v", "01 69 00 00 07000000", LE, toValue(MakeVariantOf(int32_t{7}))},
      {"ay", "03000000 010203", LE, toValue(std::vector<uint8_t>{1, 2, 3})},
      {"ax", "00000000 00000000", LE, Value::zero(Type::listOf(Type::basic(Kind::Int64)))},
      {"a{sv}", "10000000 00000000 01000000 6b00 016900 000000 07000000", LE, sv},
      {"(iy)", "05000000 06", LE, Value(types::anyList(), Value::List{toValue(int32_t{5}), toValue(uint8_t{6})})},
      {"a(y)", "09000000 00000000 01 00000000000000 02", LE,
       Value(Type::listOf(types::anyList()),
             Value::List{Value(types::anyList(), Value::List{toValue(uint8_t{1})}),
                         Value(types::anyList(), Value::List{toValue(uint8_t{2})})})},
      {"a{bs}", "00000000 00000000", LE, Value::zero(Type::mapOf(Type::basic(Kind::Bool), types::string()))},
      {"()", "", LE, Value(types::anyList(), Value::List{})},
      {"a()", "00000000 00000000", LE, Value::zero(Type::listOf(types::anyList()))},
  };
  // Each signature holds one complete type, so exactly one value is due; the size is checked
  // before got[0] is used.
  for (const Case& c : cases) {
    Value::List got = decodeOk(c.sig, unhex(c.hex), c.order);
    ASSERT_EQ(got.size(), 1u) << c.sig;
    EXPECT_EQ(got[0], c.want) << c.sig << " " << c.hex;
  }
}

TEST(Decoder, SeveralValuesAndStartPosition) {
  // At position 4 the uint64 needs no padding; at 0 it needs 4 bytes.
  Value::List at4 = decodeOk("yt", unhex("01 000000 0200000000000000"), LE, 4);
  // The byte read at position 0 ends at 1, and seven padding bytes lead to 8; read at position 4
  // it ends at 5, and three do.
  Value::List at0 = decodeOk("yt", unhex("01 00000000000000 0200000000000000"), LE, 0);
  Value::List want{toValue(uint8_t{1}), toValue(uint64_t{2})};
  EXPECT_EQ(at4, want);
  EXPECT_EQ(at0, want);
  EXPECT_TRUE(decodeOk("", "").empty());
}

// The first input has ff bytes as padding after the array length, the second an ff where the
// text's zero byte belongs. Both are skipped by count, which the value read right after them
// confirms.
TEST(Decoder, PaddingAndTerminatorAreNotExamined) {
  EXPECT_EQ(decodeOk("ax", unhex("08000000 ffffffff 0100000000000000"))[0],
            toValue(std::vector<int64_t>{1}));
  EXPECT_EQ(decodeOk("sy", unhex("01000000 61 ff 07"))[1], toValue(uint8_t{7}));
}

TEST(Decoder, Failures) {
  struct Case {
    const char* sig;
    const char* hex;
    const char* formatText;  // null: not a FormatError
    const char* message;     // checked when not null
  };
  // Several rows fix which check comes first. The a{bs} row declares 16 bytes and supplies 10, yet
  // the key type is reported, not the short input; a(()) declares 8 and supplies none, yet the
  // empty element is reported. In "i!" the int32 is complete, but the bad signature fails the
  // whole call. The ffffffff lengths must end as a plain end of input.
  const Case cases[] = {
      {"b", "02000000", "invalid value for boolean", nullptr},
      {"v", "00 00 00000000", "variant signature is empty", nullptr},
      {"v", "02 6969 00 01000000 02000000", "variant signature has multiple types", nullptr},
      {"v", "01 21 00", nullptr, R"(dbus: invalid signature: "!" (invalid type character))"},
      {"v", "02 617b 00", nullptr, R"(dbus: invalid signature: "a{" (unmatched '{'))"},
      {"g", "01 7b 00", nullptr, R"(dbus: invalid signature: "{" (invalid type character))"},
      {"a{bs}", "10000000 00000000 01000000 01000000 6100", nullptr, "dbus: invalid type map[bool]string"},
      {"a{vs}", "10000000 00000000 016900 00 01000000", nullptr, "dbus: invalid type map[dbus.Variant]string"},
      {"a()", "01000000 00000000", "array elements occupy no bytes", nullptr},
      {"a(())", "08000000 00000000", "array elements occupy no bytes", nullptr},
      {"i", "010203", "unexpected EOF", nullptr},
      {"x", "01020304", "unexpected EOF", nullptr},
      {"s", "ffffffff 61", "unexpected EOF", nullptr},
      {"s", "02000000 6162", "unexpected EOF", nullptr},  // the terminating byte is missing
      {"g", "ff 61", "unexpected EOF", nullptr},
      {"ay", "ffffffff 01", "unexpected EOF", nullptr},
      {"ai", "ffffffff 01000000", "unexpected EOF", nullptr},
      {"a{sv}", "f0ffffff 00000000", "unexpected EOF", nullptr},
      {"ax", "00000000", "unexpected EOF", nullptr},  // the padding after the length is read too
      {"i", "", "unexpected EOF", nullptr},
      {"(", "", nullptr, R"(dbus: invalid signature: "(" (unmatched ')'))"},
      {"i!", "01000000", nullptr, R"(dbus: invalid signature: "!" (invalid type character))"},
  };
  for (const Case& c : cases) {
    Err e = decodeErr(c.sig, unhex(c.hex));
    ASSERT_TRUE(e) << c.sig << " " << c.hex;
    if (c.formatText) {
      EXPECT_EQ(formatText(e), c.formatText) << c.sig << " " << c.hex;
    }
    if (c.message) {
      EXPECT_EQ(e.message(), c.message) << c.sig << " " << c.hex;
    }
  }
  // message() puts a prefix before the text that formatText() returns.
  EXPECT_EQ(decodeErr("i", "").message(), "dbus: wire format error: unexpected EOF");
}

// Cuts a valid message at each length from 0 to one byte short and expects the same end-of-input
// error each time. The full message is decoded first, so the failures come from the cut and not
// from the data.
TEST(Decoder, TruncationAtEveryLength) {
  std::map<std::string, Variant> m{{"a", MakeVariantOf(std::vector<std::string>{"x", "yz"})},
                                   {"b", MakeVariantOf(Pair{1, 2})}};
  std::string wire;
  ASSERT_NO_ERR(newEncoder(wire, BE).Encode(m, 2.5, ObjectPath("/p")));
  const std::string sig = "a{sv}do";
  EXPECT_EQ(decodeOk(sig, wire, BE).size(), 3u);
  for (size_t n = 0; n < wire.size(); ++n) {
    EXPECT_EQ(formatText(decodeErr(sig, wire.substr(0, n), BE)), "unexpected EOF") << n;
  }
}

TEST(Decoder, LaterDuplicateKeysReplaceEarlierOnes) {
  // Writes the entries one by one, since a std::map could not hold a key twice, and returns the
  // decoded entries in their order. The body is encoded from position 0 but placed at 8; both are
  // multiples of 8, so its padding stays right.
  auto dict = [](const std::vector<std::pair<int32_t, int32_t>>& entries) {
    std::string body;
    encoder e(body, LE);
    EXPECT_NO_ERR(e.Run([&](encoder::Steps& s) {
      for (auto [k, v] : entries) {
        s.align(8);
        s.encode(toValue(k), i32(), 0);
        s.encode(toValue(v), i32(), 0);
      }
    }));
    // Entries were laid out from position 0, as after the length word and its padding.
    std::string wire = unhex("00000000 00000000") + body;
    uint32_t len = static_cast<uint32_t>(body.size());
    // Puts the length over the first zero word. It counts the entries without the padding word:
    // four entries of two int32 give 32.
    std::memcpy(wire.data(), &len, 4);
    Value::List got = decodeOk("a{ii}", wire);
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const Entry& en : got[0].entries()) out.emplace_back(en.key.int64(), en.value.int64());
    return out;
  };
  using P = std::vector<std::pair<int64_t, int64_t>>;
  // Key 1 keeps its first place, ahead of key 2, but takes its last value, 12.
  EXPECT_EQ(dict({{1, 10}, {2, 20}, {1, 11}, {1, 12}}), (P{{1, 12}, {2, 20}}));
  // Past the small-map path: 1000 keys, every key repeated, first place kept, last value wins.
  std::vector<std::pair<int32_t, int32_t>> many;
  P want;
  for (int32_t i = 0; i < 500; ++i) many.emplace_back(i, i);
  // The second pass runs backwards, so a decoder that kept the last place of a key instead of the
  // first would return the keys in descending order.
  for (int32_t i = 499; i >= 0; --i) many.emplace_back(i, -i);
  for (int32_t i = 0; i < 500; ++i) want.emplace_back(i, -i);
  EXPECT_EQ(dict(many), want);
}

TEST(Decoder, DuplicateFloatAndTextKeys) {
  // -0 and +0 are one key; NaN keys are never equal to anything.
  Value::Entries in;
  // Each copy of these five entries adds two NaN keys that stay apart; the zeros merge into one
  // key and the 1.0 entries into another. After five copies, 25 entries on the wire leave 2 + 2 *
  // 5 = 12.
  for (double k : {0.0, -0.0, std::nan(""), std::nan(""), 1.0}) {
    in.push_back(Entry{toValue(k), toValue(std::string("v"))});
  }
  for (int copies = 1; copies <= 5; ++copies) {  // small and sorted paths
    Value::Entries many;
    for (int c = 0; c < copies; ++c) many.insert(many.end(), in.begin(), in.end());
    std::string wire;
    ASSERT_NO_ERR(newEncoder(wire, LE).Encode(Value(Type::mapOf(Type::basic(Kind::Float64), types::string()), many)));
    Value::List got = decodeOk("a{ds}", wire);
    EXPECT_EQ(got[0].entries().size(), 2u + 2u * copies) << copies;
  }
  // The counterpart: 40 distinct texts, among them "1" and "10" with a common beginning, must all
  // be kept.
  std::map<std::string, int32_t> texts;
  for (int i = 0; i < 40; ++i) texts[std::to_string(i)] = i;
  std::string once;
  ASSERT_NO_ERR(newEncoder(once, LE).Encode(texts));
  Value::List got = decodeOk("a{si}", once);
  EXPECT_EQ(got[0].entries().size(), 40u);
}

TEST(Decoder, NaNAndInfinityKeepTheirBits) {
  for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::denorm_min()}) {
    std::string wire;
    ASSERT_NO_ERR(newEncoder(wire, BE).Encode(d));
    double back = decodeOk("d", wire, BE)[0].float64();
    // Compared as bits because a NaN is not equal to itself.
    EXPECT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(d));
  }
}

TEST(Decoder, ManyVariantSignatures) {
  // More distinct variant signatures than the decoder keeps, nested in one another, among
  // many repeats of a few: every value comes out right.
  std::vector<Value> list;
  for (int i = 0; i < 300; ++i) {
    // Field counts vary with i to vary the signatures: 1 to 23 bytes inside, 1 to 40 any-values
    // outside. For i = 299 the inner structure has one byte, 299 - 256 = 43, and the outer one has
    // 20 fields.
    std::vector<const Type*> bytesFields(static_cast<size_t>(i % 23 + 1), u8());
    Value inner(Type::structOf(bytesFields), Value::List(bytesFields.size(), toValue(uint8_t(i))));
    std::vector<const Type*> outerFields(static_cast<size_t>(i % 40 + 1), Type::any());
    Value::List fields;
    for (size_t k = 0; k < outerFields.size(); ++k) {
      // Even fields hold an int32 and odd ones the inner structure, so variants with a common
      // signature alternate with rarer ones inside a single value.
      fields.push_back(k % 2 ? inner : toValue(int32_t{i}));
    }
    Value outer(Type::structOf(outerFields), std::move(fields));
    // Every third element is a plain text, which brings the short signature "s" back between the
    // structures.
    list.push_back(i % 3 ? outer : toValue(std::string("s")));
  }
  Value v = toValue(list);
  std::string wire;
  ASSERT_NO_ERR(newEncoder(wire, LE).Encode(v));
  Value::List got = decodeOk("av", wire);
  // The structures come back as lists of any-values, so the result is compared with that form of
  // v, not with v itself.
  EXPECT_EQ(got[0], testing::decodedForm(v));
}

}  // namespace
}  // namespace dbus1
