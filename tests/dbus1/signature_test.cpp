/*
 * Checks signatures from both ends: texts are parsed against the D-Bus limits, and C++ types and
 * values are turned into signature texts. The opposite step, picking the decoder's type for a
 * signature, is covered too, with the bracket matching, quoting and struct types that go with it.
 * Most results are value and error pairs, so failures are checked by the reason or type the error
 * carries. Two small records declared at the top feed the checks on struct signatures.
 */
#include "dbus1/wire/signature.h"

#include <gtest/gtest.h>

#include <string>

#include "dbus1/wire/bridge.h"
#include "dbus1/wire/quote.h"
#include "dbus1/wire/variant.h"
#include "err_checks.h"

namespace {

struct Plain {
  bool b = false;
  std::string s;
  int32_t skipped = 0;
};
struct Hidden {
  int32_t a = 0;
};

}  // namespace

// The "-" tag keeps Skipped out of the signature, so Plain gives "(bs)" and not "(bsi)".
DBUS1_RECORD(Plain, dbus1::field("B", &Plain::b), dbus1::field("S", &Plain::s),
             dbus1::field("Skipped", &Plain::skipped, R"(dbus:"-")"));
// A hidden field adds nothing to the signature, yet the record still counts as a struct: "()".
DBUS1_RECORD(Hidden, dbus1::hiddenField("a", &Hidden::a));

namespace dbus1 {
namespace {

struct ParseCase {
  std::string text;
  std::string errSig;  // empty: valid
  // Empty means valid. This field decides, because an invalid text may also have an empty errSig:
  // "a{y}" fails with nothing left to name where the value type should be.
  std::string reason;
};

TEST(ParseSignature, ValidatesWithLimitsAndReasons) {
  // Both sides of the nesting limit: 64 nested arrays pass, while the 65th is refused with the
  // unread rest, "y", as the error's text. The length limit is tested likewise, with 255 and 256
  // bytes.
  const std::string a64(64, 'a'), a65(65, 'a');
  const ParseCase cases[] = {
      {"", "", ""},
      {std::string(255, 'y'), "", ""},
      {std::string(256, 'y'), std::string(256, 'y'), "too long"},
      {a64 + "y", "", ""},
      {a65 + "y", "y", "container nesting too deep"},
      {"()", "", ""},
      {"(", "(", "unmatched ')'"},
      {"a{", "a{", "unmatched '{'"},
      {"a{vs}", "", ""},
      {"a{yyy}", "yyy", "too many types in dict"},
      {"a{y}", "", "empty signature"},
      {"a{ay}", "", "empty signature"},
      {"{sv}", "{sv}", "invalid type character"},
      {"ai!", "!", "invalid type character"},
      {"a{sv}(i(sa{ss}))h", "", ""},
      {"m", "m", "invalid type character"},
      {"\xc3\xa9", "\xc3\xa9", "invalid type character"},
  };
  for (const auto& c : cases) {
    auto [sig, err] = ParseSignature(c.text);
    if (c.reason.empty()) {
      EXPECT_NO_ERR(err) << c.text << ": " << err.message();
      EXPECT_EQ(sig.String(), c.text);
    } else {
      ASSERT_TRUE(err) << c.text;
      const auto* se = err.as<SignatureError>();
      // Stops the test here, since the lines below dereference the pointer.
      ASSERT_NE(se, nullptr);
      EXPECT_EQ(se->Reason, c.reason) << c.text;
      EXPECT_EQ(se->Sig, c.errSig) << c.text;
      EXPECT_TRUE(sig.Empty());
    }
  }
  EXPECT_TRUE(ParseSignature("a{}").second);
}

TEST(ParseSignature, MessageQuotesTheExaminedText) {
  // The message quotes what was left when parsing stopped, not the whole input: "ai" is consumed,
  // "!" remains.
  EXPECT_EQ(ParseSignature("ai!").second.message(), R"(dbus: invalid signature: "!" (invalid type character))");
  EXPECT_EQ(ParseSignature("a\n\"").second.message(),
            R"(dbus: invalid signature: "\n\"" (invalid type character))");
}

TEST(Signature, Single) {
  EXPECT_TRUE(Signature::Unchecked("a{sv}").Single());
  EXPECT_FALSE(Signature::Unchecked("ii").Single());
  EXPECT_FALSE(Signature().Single());
  // Unchecked lets malformed text in, so Single must answer false for it too.
  EXPECT_FALSE(Signature::Unchecked("a{").Single());
}

TEST(SignatureOf, ValuesTypesAndInvalidTypes) {
  EXPECT_EQ(MUST(SignatureOf(int32_t{1}, std::string("x"), std::vector<uint8_t>{})).String(), "isay");
  EXPECT_EQ(MUST(SignatureOf(UnixFD{3})).String(), "h");
  EXPECT_EQ(MUST(SignatureOf(UnixFDIndex{3})).String(), "h");
  EXPECT_EQ(MUST(SignatureOf(std::make_shared<std::string>("x"))).String(), "s");
  EXPECT_EQ(MUST(SignatureOf(Plain{})).String(), "(bs)");
  EXPECT_EQ(MUST(SignatureOf(Hidden{})).String(), "()");
  EXPECT_EQ(MUST(SignatureOf(ObjectPath("/"), Signature(), Variant(), Int{1}, Uint{2})).String(), "ogviu");
  EXPECT_EQ(MUST(SignatureOf(std::map<std::string, Variant>{})).String(), "a{sv}");
  // Inside a container a Value element has signature "v"; an empty Value passed directly is
  // refused below as "any".
  EXPECT_EQ(MUST(SignatureOf(std::map<ObjectPath, std::vector<Value>>{})).String(), "a{oav}");
  EXPECT_EQ(MUST(SignatureOf()).String(), "");

  // A type without a signature comes back as the InvalidTypeError that names it.
  auto invalid = [](const Err& e) -> std::string {
    if (!e) return "none";
    const auto* it = e.as<InvalidTypeError>();
    return it ? it->type()->name() : "other";
  };
  EXPECT_EQ(invalid(SignatureOf(std::map<bool, int32_t>{}).second), "map[bool]int32");
  EXPECT_EQ(invalid(SignatureOf(int8_t{1}).second), "int8");
  EXPECT_EQ(invalid(SignatureOf(1.5f).second), "float32");
  // A bad element is named itself, but a bad map key makes the error name the whole map type.
  EXPECT_EQ(invalid(SignatureOf(std::vector<float>{}).second), "float32");
  EXPECT_EQ(invalid(SignatureOf(std::map<Signature, int32_t>{}).second), "map[dbus.Signature]int32");
  EXPECT_EQ(invalid(SignatureOf(int32_t{1}, Value()).second), "any");
  EXPECT_EQ(invalid(SignatureOfType(typeOf<std::vector<int8_t>>()).second), "int8");
  EXPECT_EQ(invalid(SignatureOfValues(Value::List{toValue(int32_t{1}), Value()}).second), "any");
  EXPECT_EQ(invalid(SignatureOfValues(Value::List{toValue(std::map<bool, int32_t>{})}).second),
            "map[bool]int32");
  EXPECT_EQ(invalid(MakeVariant(Value()).second), "any");
  EXPECT_EQ(invalid(MakeVariant(toValue(1.5f)).second), "float32");
  // Every part of a failed result is empty.
  auto [sig, err] = SignatureOfValues(Value::List{toValue(std::string("x")), toValue(int8_t{1})});
  EXPECT_EQ(sig.String(), "");
  EXPECT_TRUE(err);
}

// A C++ type fixes its signature when the program is written: a variant of one without a
// signature is a fault of the program, not an error for its caller.
TEST(MakeVariantOfDeathTest, ACppTypeWithoutSignatureEndsTheProgram) {
  EXPECT_EQ(MakeVariantOf(std::map<std::string, int32_t>{}).signature().String(), "a{si}");
  // The death test matches its text as a regular expression, hence the escaped brackets in the map
  // case.
  EXPECT_DEATH((void)MakeVariantOf(int8_t{1}), "type int8 has no signature");
  EXPECT_DEATH((void)MakeVariantOf(std::map<bool, int32_t>{}), "type map\\[bool\\]int32 has no signature");
}

TEST(TypeFor, DecoderTypes) {
  EXPECT_EQ(MUST(typeFor("a{sv}")), Type::mapOf(types::string(), types::variant()));
  // A struct decodes to a list of any values, so the field types "ii" do not show in the chosen
  // type.
  EXPECT_EQ(MUST(typeFor("a(ii)")), Type::listOf(types::anyList()));
  EXPECT_EQ(MUST(typeFor("ai")), Type::listOf(Type::basic(Kind::Int32)));
  EXPECT_EQ(MUST(typeFor("a{oa{sv}}i")),
            Type::mapOf(types::objectPath(), Type::mapOf(types::string(), types::variant())));
  // Both descriptor types have signature "h"; the decoder picks the index.
  EXPECT_EQ(MUST(typeFor("h")), types::unixFDIndex());
  auto [t, err] = typeFor("!");
  EXPECT_EQ(t, nullptr);
  EXPECT_TRUE(err.as<SignatureError>()) << ::testing::PrintToString(err);
}

TEST(FindMatching, CountsBytePositions) {
  // The inner pair closes at index 4, so the bracket matching the first one is at 6. Without a
  // match the result is -1.
  EXPECT_EQ(findMatching("(a(b)c)d", '(', ')'), 6);
  EXPECT_EQ(findMatching("((", '(', ')'), -1);
  EXPECT_EQ(findMatching("(\xc3\xa9)", '(', ')'), 3);
}

TEST(Quote, Escapes) {
  EXPECT_EQ(quote("a\"\\"), R"("a\"\\")");
  EXPECT_EQ(quote("\a\b\f\n\r\t\v"), R"("\a\b\f\n\r\t\v")");
  // The lone \xff is not valid UTF-8 and is escaped as a byte, while the printable characters in
  // the next check stay as they are.
  EXPECT_EQ(quote(std::string("\x01\x7f\xff", 3)), R"("\x01\x7f\xff")");
  EXPECT_EQ(quote("h\xc3\xa9 \xe2\x82\xac"), "\"h\xc3\xa9 \xe2\x82\xac\"");
  // Valid but unprintable characters are escaped by code point: four digits here, eight above
  // U+FFFF.
  EXPECT_EQ(quote("\xc2\x85"), R"("\u0085")");
  EXPECT_EQ(quote("\xf3\xa0\x80\x81"), R"("\U000e0001")");
}

}  // namespace
}  // namespace dbus1

namespace dbus1 {
namespace {

TEST(StructOf, InternedAnonymousRecords) {
  const Type* a = Type::structOf({Type::basic(Kind::Int32), types::string()});
  // Compares pointers: equal field lists must yield the same Type object, and a different field
  // order another one.
  EXPECT_EQ(a, Type::structOf({Type::basic(Kind::Int32), types::string()}));
  EXPECT_EQ(a->signature(), "(is)");
  EXPECT_EQ(a->alignment(), 8);
  EXPECT_EQ(Type::structOf({})->signature(), "()");
  EXPECT_NE(a, Type::structOf({types::string(), Type::basic(Kind::Int32)}));
}

}  // namespace
}  // namespace dbus1
