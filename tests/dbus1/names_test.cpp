#include "dbus1/wire/names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "dbus1/wire/value.h"

namespace dbus1 {
namespace {

struct NameCase {
  std::string text;
  bool valid;
};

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
  for (const auto& c : cases) EXPECT_EQ(ObjectPath(c.text).IsValid(), c.valid) << '"' << c.text << '"';
}

TEST(Names, Interface) {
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
  for (const auto& c : cases) EXPECT_EQ(isValidInterface(c.text), c.valid) << '"' << c.text << '"';
}

TEST(Names, Member) {
  const NameCase cases[] = {
      {"Get", true},  {"_get_1", true}, {"1Get", false}, {"a.b", false},
      {"", false},    {"a-b", false},   {std::string(255, 'a'), true}, {std::string(256, 'a'), false},
      {"EnrollStatus", true}, {"EnrollStat-s", false}, {"EnrollStatus.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidMember(c.text), c.valid) << '"' << c.text << '"';
  EXPECT_TRUE(isMemberChar('_'));
  EXPECT_FALSE(isMemberChar('.'));
  EXPECT_FALSE(isMemberChar('\xC3'));
}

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
  for (const auto& c : cases) EXPECT_EQ(isValidBusName(c.text), c.valid) << '"' << c.text << '"';
}

// The rules written out plainly, to hold the checks (which take long names in blocks of
// bytes) to them.
bool plainElements(std::string_view s, char sep, bool digitFirstAllowed) {
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(s.find(sep, start), s.size());
    if (end == start) return false;
    if (!digitFirstAllowed && s[start] >= '0' && s[start] <= '9') return false;
    for (size_t i = start; i < end; ++i) {
      if (!isMemberChar(s[i])) return false;
    }
    if (end == s.size()) return true;
    start = end + 1;
  }
}
bool plainPath(std::string_view s) { return s == "/" || (!s.empty() && s[0] == '/' && plainElements(s.substr(1), '/', true)); }
bool plainInterface(std::string_view s) {
  return !s.empty() && s.size() <= 255 && s.find('.') != s.npos && plainElements(s, '.', false);
}
bool plainMember(std::string_view s) {
  return !s.empty() && s.size() <= 255 && s.find('.') == s.npos && plainElements(s, '.', false);
}

TEST(Names, AgreeWithThePlainRulesAtEveryPlaceAndLength) {
  // Each name of every length up to 50 changed in one place to each of these bytes, and
  // also in a second place near it or a block of 16 away, to a separator or a digit.
  const char bytes[] = {'a', 'Z', '5', '0', '9', '_', '.', '/', '-', '@', '[', '`', '{', '\0', '\x80', '\xC3'};
  const size_t gaps[] = {1, 2, 15, 16, 17};
  const char seconds[] = {'.', '/', '5'};
  for (size_t n = 1; n <= 50; ++n) {
    for (const std::string& base : {std::string(n, 'a'), "/" + std::string(n - 1, 'b')}) {
      for (size_t i = 0; i < n; ++i) {
        for (char c : bytes) {
          std::string s = base;
          s[i] = c;
          auto expectPlain = [](const std::string& t) {
            ASSERT_EQ(isValidObjectPath(t), plainPath(t)) << '"' << t << '"';
            ASSERT_EQ(isValidInterface(t), plainInterface(t)) << '"' << t << '"';
            ASSERT_EQ(isValidMember(t), plainMember(t)) << '"' << t << '"';
          };
          expectPlain(s);
          for (size_t gap : gaps) {
            for (char second : seconds) {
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

}  // namespace
}  // namespace dbus1
