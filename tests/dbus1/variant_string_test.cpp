/*
 * Checks the text that String() gives for variants. The tables pair a variant, built from a C++
 * value or from a signature plus a list of values, with the exact string expected, and a loop
 * compares the two. They run from plain values through nested variants, lists and structures to
 * maps, and the last test checks formatFloat both directly and through a double variant. One rule
 * ties them together: a signature prefix such as "@u" stands in front of a value whose text alone
 * would not tell its type, while bool, int32 and text go without.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "dbus1/wire/bridge.h"
#include "dbus1/wire/signature.h"
#include "dbus1/wire/variant.h"

namespace {
struct Pair {
  std::string s;
  int32_t i = 0;
};
}  // namespace

DBUS1_RECORD(Pair, dbus1::field("S", &Pair::s), dbus1::field("I", &Pair::i));

namespace dbus1 {
namespace {

struct TextCase {
  const char* what;
  Variant v;
  std::string text;
};

Value i32(int32_t x) { return toValue(x); }
Value str(const std::string& s) { return toValue(s); }

// A structure as the decoder makes it: a list of any-values.
Value structure(Value::List fields) { return Value(types::anyList(), std::move(fields)); }

TEST(VariantString, FormatsByFirstSignatureCode) {
  // Bytes print as hex without padding, so 0 gives 0x0. The expected text of the escape row is a
  // raw string, so its backslashes are literal characters of the output.
  const TextCase cases[] = {
      {"bool", MakeVariantOf(true), "true"},
      {"int32", MakeVariantOf(int32_t{5}), "5"},
      {"negative int32", MakeVariantOf(int32_t{-7}), "-7"},
      {"machine int", MakeVariantOf(Int{-2}), "-2"},
      {"uint32", MakeVariantOf(uint32_t{5}), "@u 5"},
      {"int16", MakeVariantOf(int16_t{-3}), "@n -3"},
      {"uint16", MakeVariantOf(uint16_t{3}), "@q 3"},
      {"int64", MakeVariantOf(int64_t{-1}), "@x -1"},
      {"uint64 max", MakeVariantOf(std::numeric_limits<uint64_t>::max()), "@t 18446744073709551615"},
      {"unix fd index", MakeVariantOf(UnixFDIndex{3}), "@h 3"},
      {"unix fd", MakeVariantOf(UnixFD{4}), "@h 4"},
      {"byte 255", MakeVariantOf(uint8_t{255}), "@y 0xff"},
      {"byte 0", MakeVariantOf(uint8_t{0}), "@y 0x0"},
      {"text", MakeVariantOf(std::string("hi")), "\"hi\""},
      {"escaped text", MakeVariantOf(std::string("a\"b\\\n\x01\xff")), R"("a\"b\\\n\x01\xff")"},
      {"object path", MakeVariantOf(ObjectPath("/a/b")), "@o \"/a/b\""},
      {"signature", MakeVariantOf(Signature::Unchecked("a{sv}")), "@g \"a{sv}\""},
      {"float", MakeVariantOf(1.5), "@d 1.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.String(), c.text) << c.what;
}

TEST(VariantString, NestedVariantsShowInnerSignatureWhenNeeded) {
  // Wrapping a variant adds one pair of angle brackets and leaves the inner text alone. The prefix
  // therefore sits inside the innermost pair: two wraps around uint32 5 give "<<@u 5>>".
  Variant innerU = MakeVariantOf(uint32_t{5});
  Variant innerI = MakeVariantOf(int32_t{5});
  EXPECT_EQ(MakeVariantOf(innerU).String(), "<@u 5>");
  EXPECT_EQ(MakeVariantOf(innerI).String(), "<5>");
  EXPECT_EQ(MakeVariantOf(MakeVariantOf(innerU)).String(), "<<@u 5>>");
  // The zero variant holds nothing.
  EXPECT_EQ(MakeVariantOf(Variant()).String(), "<\"INVALID\">");
  // No brackets here, because nothing wraps the zero variant.
  EXPECT_EQ(Variant().String(), "\"INVALID\"");
}

TEST(VariantString, ListsAndStructures) {
  // A list has one prefix in front and bare elements after it, as in "@au [1, 2]"; a list of
  // variants puts the prefix on the element that needs it. An empty list of texts keeps "@as"
  // because no element is there to show the type. For a structure, one ambiguous field is enough
  // to bring out the whole signature: "(us)" shows it, "(is)" does not.
  const TextCase cases[] = {
      {"empty list of texts", MakeVariantOf(std::vector<std::string>{}), "@as []"},
      {"int32 list", MakeVariantOf(std::vector<int32_t>{1, 2}), "[1, 2]"},
      {"uint32 list", MakeVariantOf(std::vector<uint32_t>{1, 2}), "@au [1, 2]"},
      {"byte list", MakeVariantOf(std::vector<uint8_t>{1, 255}), "@ay [0x1, 0xff]"},
      {"fixed array", MakeVariantOf(std::array<int32_t, 2>{3, 4}), "[3, 4]"},
      {"variant list", MakeVariantOf(std::vector<Variant>{MakeVariantOf(int32_t{1}), MakeVariantOf(uint8_t{2})}),
       "[<1>, <@y 0x2>]"},
      {"decoded structure", Variant(Signature::Unchecked("(is)"), structure({i32(1), str("x")})), "[1, \"x\"]"},
      {"ambiguous structure",
       Variant(Signature::Unchecked("(us)"), structure({toValue(uint32_t{1}), str("x")})), "@(us) [1, \"x\"]"},
      {"structure with empty field", Variant(Signature::Unchecked("(iv)"), structure({i32(1), Value()})),
       "[1, \"INVALID\"]"},
      {"list of structures",
       Variant(Signature::Unchecked("a(is)"),
               Value(Type::listOf(types::anyList()), Value::List{structure({i32(1), str("a")})})),
       "[[1, \"a\"]]"},
      // A program record is not a list: it has no text form of its own.
      {"record", MakeVariantOf(Pair{"a", 1}), "\"INVALID\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.String(), c.text) << c.what;
}

TEST(VariantString, MapsSortEntryTexts) {
  std::map<std::string, Variant> sv{{"b", MakeVariantOf(int32_t{2})}, {"a", MakeVariantOf(std::string("x"))}};
  // A std::map already iterates in key order, so the row with keys 9 and 10 is the one that tells
  // sorting by entry text from plain iteration.
  const TextCase cases[] = {
      {"empty map", MakeVariantOf(std::map<std::string, Variant>{}), "@a{sv} {}"},
      {"text to int32", MakeVariantOf(std::map<std::string, int32_t>{{"b", 2}, {"a", 1}}), R"({"a": 1, "b": 2})"},
      {"text to byte", MakeVariantOf(std::map<std::string, uint8_t>{{"a", 1}}), R"(@a{sy} {"a": 0x1})"},
      {"ambiguous key", MakeVariantOf(std::map<uint32_t, std::string>{{1, "x"}}), R"(@a{us} {1: "x"})"},
      // Entry texts sort as byte strings, so "10" comes before "9".
      {"byte-string order", MakeVariantOf(std::map<int32_t, bool>{{9, true}, {10, false}}),
       "{10: false, 9: true}"},
      {"variant values", MakeVariantOf(sv), R"({"a": <"x">, "b": <2>})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.String(), c.text) << c.what;
}

TEST(VariantString, FloatsUseShortestRoundTripText) {
  const double inf = std::numeric_limits<double>::infinity();
  // Between them the rows fix the switch to exponent form: 123456 and 0.0001 stay plain, 1e6 and
  // 1.5e-05 do not. Exponents have at least two digits, and negative zero keeps its sign.
  const struct {
    double x;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456.0, "123456"},
      {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {0.0001, "0.0001"},
      {1.5e-05, "1.5e-05"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::nan(""), "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatFloat(c.x), c.text) << c.text;
    // A double carries its prefix whatever the value, so 1.0 reads "@d 1" and cannot be taken for
    // an int32.
    EXPECT_EQ(MakeVariantOf(c.x).String(), std::string("@d ") + c.text);
  }
}

}  // namespace
}  // namespace dbus1
