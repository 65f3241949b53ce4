// Match rules: the text the bus is given, and the check the connection makes on each
// signal it receives (the same conditions dbus-daemon applies to a rule).
#include "dbus1/conn/match.h"

#include <gtest/gtest.h>

#include "dbus1/conn/object.h"
#include "dbus1/wire/headers.h"
#include "err_checks.h"

namespace dbus1 {
namespace {

// Checks match rules from three sides: the text String() builds for the bus, the error Validate()
// returns, and the answer MatchesSignal() gives for a rule, a signal and the current owner of the
// sender's name. Every test fills a table and loops over it, so a new condition is usually a new
// row. Messages come from signal() without a connection, and the owner is passed in by hand, which
// lets one rule be tried before and after its name changes hands.
constexpr char kService[] = "com.example.Service";

// An empty field adds nothing to the text, so a default rule is only type='signal'. The conditions
// that are set follow in a fixed order: sender, path, interface, member, then the arguments.
TEST(MatchRule, TextForTheBus) {
  struct Case {
    MatchRule rule;
    std::string text;
  };
  const Case cases[] = {
      {{}, "type='signal'"},
      {{kService, "/com/example", "com.example.Iface", "Changed", {}},
       "type='signal',sender='com.example.Service',path='/com/example',interface='com.example.Iface',member='Changed'"},
      {MatchRule{}.Arg(0, "name").Arg(2, "x"), "type='signal',arg0='name',arg2='x'"},
      // A quote ends the quoted text, goes in escaped, and the quoting starts again; a
      // comma or backslash inside quotes is taken as it is.
      {MatchRule{}.Arg(0, "it's,a\\b"), "type='signal',arg0='it'\\''s,a\\b'"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rule.String(), c.text);
}

// Empty fields are not checked, which is why a row can set one bad field and leave the others
// blank. Arg() takes number 64 or a repeated number without complaint; the fault shows only when
// Validate() runs. arg63 is the last number accepted.
TEST(MatchRule, Validation) {
  struct Case {
    MatchRule rule;
    const char* error;  // null: valid
  };
  const Case cases[] = {
      {{kService, "/a/b", "a.b", "M", {}}, nullptr},
      {{":1.42", "", "", "", {}}, nullptr},
      {{"no-dots", "", "", "", {}}, "dbus: invalid sender in match rule: no-dots"},
      {{"", "a/b", "", "", {}}, "dbus: invalid path in match rule: a/b"},
      {{"", "", "a", "", {}}, "dbus: invalid interface in match rule: a"},
      {{"", "", "", "a.b", {}}, "dbus: invalid member in match rule: a.b"},
      {MatchRule{}.Arg(63, "x"), nullptr},
      {MatchRule{}.Arg(64, "x"), "dbus: match rule argument beyond arg63: arg64"},
      {MatchRule{}.Arg(1, "x").Arg(1, "y"), "dbus: match rule names arg1 twice"},
  };
  for (const Case& c : cases) {
    Err e = c.rule.Validate();
    if (c.error)
      EXPECT_EQ(e.message(), c.error) << c.rule.String();
    else
      EXPECT_NO_ERR(e) << c.rule.String();
  }
}

// A signal as the bus delivers it.
Message signal(std::string_view sender, std::string_view path, std::string_view iface, std::string_view member,
               Value::List body = {}) {
  // A body is stored here without a signature header, which is enough for MatchesSignal(), but
  // IsValid() would refuse such a message. An empty sender leaves the field out instead of storing
  // an empty text.
  Message m;
  m.Type = TypeSignal;
  if (!sender.empty()) setHeaderText(m, FieldSender, sender);
  setHeaderPath(m, ObjectPath(std::string(path)));
  setHeaderText(m, FieldInterface, iface);
  setHeaderText(m, FieldMember, member);
  m.Body = std::move(body);
  return m;
}

TEST(MatchRule, WhichSignalsMeetIt) {
  // The rule asks for com.example.Service, while a delivered signal carries a unique name such as
  // :1.7. The owner passed in joins the two: with owner :1.7, the signal from :1.7 meets the rule
  // and an identical one from :1.9 does not.
  const MatchRule service{kService, "/com/example", "com.example.Iface", "Changed", {}};
  const MatchRule anyone{"", "", "com.example.Iface", "", {}};
  const MatchRule byUnique{":1.7", "", "", "", {}};
  const MatchRule busOwnerChanges = MatchRule{kBusName, "", kBusName, "NameOwnerChanged", {}}.Arg(0, kService);
  const MatchRule arg1 = MatchRule{}.Arg(1, "x");
  const Message fromOwner = signal(":1.7", "/com/example", "com.example.Iface", "Changed");
  const Message fromOther = signal(":1.9", "/com/example", "com.example.Iface", "Changed");
  const Message ownerChange =
      signal(kBusName, "/org/freedesktop/DBus", kBusName, "NameOwnerChanged", Args(std::string(kService), std::string(":1.7"), std::string("")));
  const Message forgedOwnerChange =
      signal(":1.9", "/org/freedesktop/DBus", kBusName, "NameOwnerChanged", Args(std::string(kService), std::string(":1.7"), std::string("")));
  // Two members are references, and some rows bind them to temporaries from signal() or
  // MatchRule{}. Brace initialization of an aggregate keeps those temporaries alive as long as the
  // table; with a constructor in Case they would die early.
  struct Case {
    const char* what;
    const MatchRule& rule;
    const Message& msg;
    std::string owner;
    bool meets;
  };
  const Case cases[] = {
      {"the owner's signal", service, fromOwner, ":1.7", true},
      {"another sender's signal, same everything else", service, fromOther, ":1.7", false},
      {"the name has no owner: nothing meets it", service, fromOwner, "", false},
      {"the owner changed to the other sender", service, fromOther, ":1.9", true},
      {"the old owner after the change", service, fromOwner, ":1.9", false},
      {"another path", service, signal(":1.7", "/com/example/x", "com.example.Iface", "Changed"), ":1.7", false},
      {"a path is not a prefix", service, signal(":1.7", "/com", "com.example.Iface", "Changed"), ":1.7", false},
      {"another interface", service, signal(":1.7", "/com/example", "com.example.Other", "Changed"), ":1.7", false},
      {"another member", service, signal(":1.7", "/com/example", "com.example.Iface", "Other"), ":1.7", false},
      {"no sender condition: anyone", anyone, fromOther, "", true},
      {"a unique name as the sender", byUnique, fromOwner, ":1.7", true},
      {"a unique name with its owner gone", byUnique, fromOwner, "", false},
      {"the bus's own NameOwnerChanged", busOwnerChanges, ownerChange, "", true},
      {"NameOwnerChanged from a peer", busOwnerChanges, forgedOwnerChange, "", false},
      {"a bus signal from a peer meets no rule at all", MatchRule{}, forgedOwnerChange, "", false},
      {"arg0 of another name", busOwnerChanges,
       signal(kBusName, "/org/freedesktop/DBus", kBusName, "NameOwnerChanged", Args(std::string("a.b"), std::string(""), std::string(":1.3"))), "", false},
      {"argN equal", arg1, signal(":1.3", "/a", "a.b", "C", Args(std::string("w"), std::string("x"))), "", true},
      {"argN of another type", arg1, signal(":1.3", "/a", "a.b", "C", Args(std::string("w"), ObjectPath("/x"))), "", false},
      {"argN missing", arg1, signal(":1.3", "/a", "a.b", "C", Args(std::string("x"))), "", false},
      {"argN differs", arg1, signal(":1.3", "/a", "a.b", "C", Args(std::string("w"), std::string("y"))), "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchesSignal(c.rule, c.msg, c.owner), c.meets) << c.what;

  // The interface is the one the rule asks for, so this copy would meet it as a signal, and the
  // type alone makes the answer false.
  Message call = fromOwner;
  call.Type = TypeMethodCall;
  EXPECT_FALSE(MatchesSignal(anyone, call, "")) << "only signals";
}

}  // namespace
}  // namespace dbus1
