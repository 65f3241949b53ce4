#include "dbus1/names.h"

#include <gtest/gtest.h>

#include <string>

#include "dbus1/value.h"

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

}  // namespace
}  // namespace dbus1
