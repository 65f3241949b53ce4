/*
 * Holds several implementations of the D-Bus name rules to one another: the fast checks, the rules
 * that also work at compile time, and Parse on the name types. Tables of NameCase rows fix the
 * verdict for chosen texts, and expectRules puts each row through all three for interface, member
 * and bus names; object paths have a loop of their own. The plain functions further down are a
 * slow reference for a sweep of generated strings over paths, interfaces and members. The last
 * tests cover the name types as values: equality, copying, ordering and error messages. No state
 * is shared between tests.
 */
#include "dbus1/wire/names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "dbus1/wire/name_types.h"
#include "dbus1/wire/value.h"

namespace dbus1 {
namespace {

// One table row. The text is an owning string because some rows are built at run time. A literal
// converts only up to its first NUL, so a row with a NUL inside would need an explicit length.
struct NameCase {
  std::string text;
  bool valid;
};

// The fast check, the byte-at-a-time rule (which checks literals when compiling) and the
// name type's Parse all say what the case says.
template <class N, size_t K>
void expectRules(const NameCase (&cases)[K], bool (*fast)(std::string_view), bool (*rule)(std::string_view)) {
  for (const auto& c : cases) {
    EXPECT_EQ(fast(c.text), c.valid) << '"' << c.text << '"';
    EXPECT_EQ(rule(c.text), c.valid) << '"' << c.text << '"';
    auto [name, err] = N::Parse(c.text);
    EXPECT_EQ(!err, c.valid) << '"' << c.text << '"';
    // A refused text must leave an empty name behind, not the bad text.
    EXPECT_EQ(name.View(), c.valid ? c.text : "");
    if (err) {
      // The template keyword is required because the type of err depends on N.
      EXPECT_NE(err.template as<NameError>(), nullptr) << err.message();
    }
  }
}

TEST(Names, ObjectPath) {
  const NameCase cases[] = {
      {"/", true},       {"/a/b_1", true},  {"/A/z9/_", true}, {"", false},     {"a", false},
      {"/a/", false},    {"//", false},     {"/a//b", false},  {"/a-b", false}, {"/a.b", false},
      {"/\xC3\xA9", false},  // a multi-byte character is never a name character
      {"/" + std::string(300, 'a'), true},  // no length limit
      // Long elements: a fault anywhere in a run of characters, not only at its start.
      {"/com/zezovavaro/fprint", true},  {"/abcdefg-hijk", false},  {"/abcdefgh//ij", false},
      {"/abcdefgh/", false},             {"/abcdefghij\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    // ObjectPath can be built from unchecked run-time text, so invalid rows get this far and
    // IsValid gives the verdict.
    EXPECT_EQ(ObjectPath(c.text).IsValid(), c.valid) << '"' << c.text << '"';
    EXPECT_EQ(names_rules::objectPath(c.text), c.valid) << '"' << c.text << '"';
    auto [path, err] = ObjectPath::Parse(c.text);
    EXPECT_EQ(!err, c.valid) << '"' << c.text << '"';
    EXPECT_EQ(path.String(), c.valid ? c.text : "");
  }
}

TEST(Names, Interface) {
  // 2 + 253 = 255 bytes, the longest length accepted. The row that adds one more letter has 256
  // and fails on length alone.
  const std::string long255 = "a." + std::string(253, 'b');
  const NameCase cases[] = {
      {"a.b", true},           {"org.freedesktop.DBus", true}, {"_a.b_1", true},   {"a", false},
      {"", false},             {".a.b", false},                {"a..b", false},    {"a.b.", false},
      {"a.1b", false},         {"1a.b", false},                {"a.b-c", false},   {"a.\xC3\xA9", false},
      {long255, true},         {long255 + "c", false},
      {"org.freedesktop.DBus.Properties", true}, {"org.freedesktop.D-Bus", false},
      {"org.freedesktop.9Bus", false},           {"orgfreedesktopdbus", false},
      {"org.freedesktop..DBus", false},          {"org.freedesktopDBus.", false},
  };
  expectRules<InterfaceName>(cases, isValidInterface, names_rules::interface);
}

TEST(Names, Member) {
  const NameCase cases[] = {
      {"Get", true},  {"_get_1", true}, {"1Get", false}, {"a.b", false},
      {"", false},    {"a-b", false},   {std::string(255, 'a'), true}, {std::string(256, 'a'), false},
      {"EnrollStatus", true}, {"EnrollStat-s", false}, {"EnrollStatus.", false},
  };
  expectRules<MemberName>(cases, isValidMember, names_rules::member);
  EXPECT_TRUE(isMemberChar('_'));
  EXPECT_FALSE(isMemberChar('.'));
  // Where char is signed this byte is negative, so the check must cope with values below zero.
  EXPECT_FALSE(isMemberChar('\xC3'));
}

// A leading colon lets elements start with a digit, so ":1.42" passes while "1a.b" does not. Both
// forms still need a dot, and a hyphen may stand anywhere in an element, even first.
TEST(Names, BusName) {
  // Names up to 16 bytes take the byte loop, longer ones the blocks.
  const NameCase cases[] = {
      {":1.42", true},     {"a.b", true},        {"a-b.c_d", true},  {":1.2-x._0", true}, {":a.1.2", true},
      {"-a.b", true},      {"a", false},         {"", false},        {":1", false},       {":", false},
      {":.1", false},      {":1.", false},       {":1..2", false},   {"1a.b", false},     {"a.1b", false},
      {".a.b", false},     {"a.b.", false},      {"a..b", false},    {"a b.c", false},    {"a.b:c", false},
      {"a.\xC3\xA9", false}, {"a.b/c", false},
      // Long.
      {"com.zezovavaro.fprint.zv4471", true},  {":1.4242424242424242", true},    {":424242.42424242.4-2", true},
      {"-com.zezovavaro.fprint", true},        {"comzezovavarofprintzv4471", false},
      {":14242424242424242424", false},        {":.14242424242424242", false},   {":1.424242424242424242.", false},
      {":1.4242424242..42424242", false},      {"9com.zezovavaro.fprint", false}, {"com.zezovavaro.9fprint", false},
      {".com.zezovavaro.fprint", false},       {"com.zezovavaro.fprint.", false}, {"com..zezovavaro.fprint", false},
      {"com.zezovavaro.fp rint", false},       {"com.zezovavaro.fprint:x", false}, {"com.zezovavaro.fpr\xC3\xA9", false},
      {"a." + std::string(253, 'b'), true},    {"a." + std::string(254, 'b'), false},
  };
  expectRules<BusName>(cases, isValidBusName, names_rules::busName);
}

// The rules written out plainly, to hold the checks (which take long names in blocks of
// bytes) to them.
bool plainElements(std::string_view s, char sep, bool digitFirstAllowed) {
  size_t start = 0;
  for (;;) {
    // With no further separator find gives npos, and min turns that into the end of the text.
    const size_t end = std::min(s.find(sep, start), s.size());
    // Catches empty text and a leading, doubled or trailing separator. For "a." the second round
    // has start = 2 and end = 2. It also makes the read of s[start] below safe.
    if (end == start) return false;
    if (!digitFirstAllowed && s[start] >= '0' && s[start] <= '9') return false;
    for (size_t i = start; i < end; ++i) {
      if (!isMemberChar(s[i])) return false;
    }
    if (end == s.size()) return true;
    start = end + 1;
  }
}
// The root path needs its own case: after its slash nothing is left, and plainElements refuses
// empty text.
bool plainPath(std::string_view s) { return s == "/" || (!s.empty() && s[0] == '/' && plainElements(s.substr(1), '/', true)); }
bool plainInterface(std::string_view s) {
  return !s.empty() && s.size() <= 255 && s.find('.') != s.npos && plainElements(s, '.', false);
}
bool plainMember(std::string_view s) {
  // With dots ruled out first, plainElements sees the whole text as a single element.
  return !s.empty() && s.size() <= 255 && s.find('.') == s.npos && plainElements(s, '.', false);
}

TEST(Names, AgreeWithThePlainRulesAtEveryPlaceAndLength) {
  // Each name of every length up to 50 changed in one place to each of these bytes, and
  // also in a second place near it or a block of 16 away, to a separator or a digit.
  const char bytes[] = {'a', 'Z', '5', '0', '9', '_', '.', '/', '-', '@', '[', '`', '{', '\0', '\x80', '\xC3'};
  // 15 and 17 fall just short of and just past a block's distance, to catch errors of one at block
  // edges.
  const size_t gaps[] = {1, 2, 15, 16, 17};
  const char seconds[] = {'.', '/', '5'};
  // 50 is three blocks of 16 and two bytes over, so lengths just below, at and above each block
  // multiple occur.
  for (size_t n = 1; n <= 50; ++n) {
    // The first base is a valid member name and the second a valid path, so one changed byte
    // decides the verdict. A dot inside the first makes an interface name, as in "a.a".
    for (const std::string& base : {std::string(n, 'a'), "/" + std::string(n - 1, 'b')}) {
      for (size_t i = 0; i < n; ++i) {
        for (char c : bytes) {
          std::string s = base;
          s[i] = c;
          // A failed ASSERT returns from this lambda only: the rest of that string's comparisons
          // are skipped, but the loops go on to the next string.
          auto expectPlain = [](const std::string& t) {
            ASSERT_EQ(isValidObjectPath(t), plainPath(t)) << '"' << t << '"';
            ASSERT_EQ(isValidInterface(t), plainInterface(t)) << '"' << t << '"';
            ASSERT_EQ(isValidMember(t), plainMember(t)) << '"' << t << '"';
            ASSERT_EQ(names_rules::objectPath(t), plainPath(t)) << '"' << t << '"';
            ASSERT_EQ(names_rules::interface(t), plainInterface(t)) << '"' << t << '"';
            ASSERT_EQ(names_rules::member(t), plainMember(t)) << '"' << t << '"';
          };
          expectPlain(s);
          for (size_t gap : gaps) {
            for (char second : seconds) {
              // Keeps the second change inside the string. With n = 20 and i = 3, gap 16 reaches
              // the last byte, 19, and gap 17 is skipped.
              if (i + gap >= n) continue;
              std::string t = s;
              t[i + gap] = second;
              expectPlain(t);
            }
          }
        }
      }
    }
  }
}

// Literals are checked when compiled: an invalid one (BusName("a")) does not compile.
static_assert(names_rules::busName(":1.42") && !names_rules::busName("a"));
static_assert(names_rules::interface("org.freedesktop.DBus") && !names_rules::interface("org..DBus"));

TEST(NameTypes, LiteralsAndParsedNamesAreTheSameName) {
  const BusName literal = "com.example.Greeter";
  // The joined string is a temporary that ends with this statement, so the checks below hold only
  // if the parsed name keeps its text alive.
  auto [parsed, err] = BusName::Parse(std::string("com.example.") + "Greeter");
  ASSERT_FALSE(err);
  EXPECT_EQ(literal, parsed);
  EXPECT_EQ(parsed.String(), "com.example.Greeter");
  BusName copy = parsed;
  parsed = BusName();  // the copy keeps the parsed text alive
  EXPECT_EQ(copy.View(), "com.example.Greeter");
  EXPECT_TRUE(parsed.empty());
  EXPECT_LT(InterfaceName("a.b"), InterfaceName("a.c"));
}

TEST(NameTypes, ParseErrorsNameTheKindAndTheText) {
  EXPECT_EQ(BusName::Parse("a").second.message(), "invalid bus name \"a\"");
  EXPECT_EQ(InterfaceName::Parse("a").second.message(), "invalid interface name \"a\"");
  EXPECT_EQ(MemberName::Parse("a.b").second.message(), "invalid member name \"a.b\"");
  auto [e, err] = ErrorName::Parse("no\n");
  // The newline appears in the message escaped, as a backslash and an n.
  EXPECT_EQ(err.message(), "invalid error name \"no\\n\"");
  // ASSERT rather than EXPECT, since the next line dereferences this pointer.
  ASSERT_NE(err.as<NameError>(), nullptr);
  EXPECT_EQ(err.as<NameError>()->kind, NameKind::Error);
  EXPECT_EQ(ObjectPath::Parse("a/b").second.message(), "invalid object path \"a/b\"");
}

}  // namespace
}  // namespace dbus1
