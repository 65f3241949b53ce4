// The outgoing check (EncodeTo with Checks::Outgoing) held to libdbus, the reference
// implementation whose rules dbus-daemon applies to every message it receives: for
// crafted and random messages, our check passes a message exactly when libdbus's
// dbus_message_demarshal accepts the bytes the codec alone writes for it.
//
// Where the rules are stricter than libdbus: a unique name must have two elements that
// are not empty, as every bus name (":1" and ":.1" are refused; libdbus takes them); a variant's signature must be
// the type of its value (libdbus sees only bytes: "s" over an object path passes).
//
// Left out on purpose: descriptors (libdbus cannot take a message that announces
// descriptors without them; our check also refuses an index beyond those sent, which
// libdbus does not look at) and containers at the last level of nesting that are empty
// (libdbus counts depth only for elements it visits; the encoder refuses the container).
#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "dbus1/wire/message.h"
#include "dbus1/wire/variant.h"
#include "dbus1/wire/wire_rules.h"
#include "err_checks.h"
#include "hex.h"

namespace dbus1 {
namespace {

struct Verdicts {
  bool codecWrote = false;
  bool oursOk = false;
  std::string ours;  // our error
  bool libdbusOk = false;
  std::string libdbus;  // libdbus's error
  std::string bytes;
};

Verdicts judge(const Message& m, ByteOrder order = ByteOrder::Little) {
  Verdicts v;
  StringSink raw(v.bytes);
  if (m.EncodeTo(raw, order, Checks::CodecOnly)) return v;
  v.codecWrote = true;
  std::string out;
  StringSink checked(out);
  Err e = m.EncodeTo(checked, order);
  v.oursOk = !e;
  v.ours = e.message();
  if (v.oursOk) {
    EXPECT_EQ(out, v.bytes) << "the check changes no byte";
  }
  DBusError err;
  dbus_error_init(&err);
  DBusMessage* dm = dbus_message_demarshal(v.bytes.data(), static_cast<int>(v.bytes.size()), &err);
  v.libdbusOk = dm != nullptr;
  if (dm) dbus_message_unref(dm);
  if (dbus_error_is_set(&err)) v.libdbus = err.message;
  dbus_error_free(&err);
  return v;
}

std::string describe(const Message& m, const Verdicts& v) {
  return "message: " + m.String() + "\nours: " + (v.oursOk ? "ok" : v.ours) +
         "\nlibdbus: " + (v.libdbusOk ? "ok" : v.libdbus) + "\nbytes: " + testhex::hex(v.bytes.substr(0, 400));
}

Message withBody(Value::List body, uint8_t type = TypeSignal) {
  Message m;
  m.Type = type;
  m.SetSerial(7);
  m.Headers.setText(FieldPath, "/a");
  m.Headers.setText(FieldInterface, "a.b");
  m.Headers.setText(FieldMember, "M");
  if (type == TypeMethodReply) m.Headers.setNumber(FieldReplySerial, 3);
  if (!body.empty()) {
    std::string sig;
    for (const Value& v : body) sig += v.type()->invalid() ? "" : v.type()->signature();
    m.Headers.setText(FieldSignature, sig);
  }
  m.Body = std::move(body);
  return m;
}

Value text(std::string s) { return toValue(std::move(s)); }
Value path(std::string s) { return Value(types::objectPath(), std::move(s)); }
Value sig(std::string s) { return Value(types::signature(), Signature::Unchecked(std::move(s))); }
Value variant(std::string s, Value v) { return toValue(Variant(Signature::Unchecked(std::move(s)), std::move(v))); }

// "a" followed by n times "é" (two bytes each).
std::string acutes(int n) {
  std::string s = "a";
  for (int i = 0; i < n; ++i) s += "\xc3\xa9";
  return s;
}

// A value nested in `n` lists.
Value inLists(Value v, int n) {
  for (int i = 0; i < n; ++i) v = Value(Type::listOf(v.type()), Value::List{v});
  return v;
}
// A value nested in `n` one-field records.
Value inRecords(Value v, int n) {
  for (int i = 0; i < n; ++i) v = Value(Type::structOf({v.type()}), Value::List{v});
  return v;
}
// A value nested in `n` variants.
Value inVariants(Value v, int n) {
  for (int i = 0; i < n; ++i) v = toValue(MUST(MakeVariant(v)));
  return v;
}
// Lists and records alternating, a list outermost.
Value alternating(Value v, int lists, int records) {
  while (lists > 0 || records > 0) {
    if (records-- > 0) v = inRecords(v, 1);
    if (lists-- > 0) v = inLists(v, 1);
  }
  return v;
}

struct Case {
  const char* what;
  Message msg;
  bool ok;  // what our check must say
  std::optional<bool> libdbusOk = std::nullopt;  // what libdbus says, when it differs
};

std::vector<Case> crafted() {
  std::vector<Case> c;
  auto body = [&](const char* what, Value v, bool ok) { c.push_back({what, withBody({std::move(v)}), ok}); };
  // Texts.
  body("ASCII", text("hello world"), true);
  body("empty text", text(""), true);
  body("'a' and twenty two-byte characters", text(acutes(20)), true);
  body("four-byte character", text("\xf0\x9f\x98\x80"), true);
  body("U+10FFFF", text("\xf4\x8f\xbf\xbf"), true);
  body("noncharacter U+FFFF", text("\xef\xbf\xbf"), true);
  body("noncharacter U+FDD0", text("\xef\xb7\x90"), true);
  body("a long ASCII text", text(std::string(1000, 'x')), true);
  body("NUL inside", text(std::string("a\0b", 3)), false);
  body("NUL after 17 ASCII bytes", text(std::string("0123456789abcdefg\0", 18)), false);
  body("lone continuation byte", text("a\x80"), false);
  body("cut two-byte character", text("ab\xc3"), false);
  body("a character cut at byte 36", text(acutes(20).substr(0, 36)), false);
  body("overlong NUL", text("\xc0\x80"), false);
  body("overlong three-byte", text("\xe0\x80\xaf"), false);
  body("surrogate", text("\xed\xa0\x80"), false);
  body("beyond U+10FFFF", text("\xf4\x90\x80\x80"), false);
  body("F5 lead byte", text("\xf5\x80\x80\x80"), false);
  body("FF byte", text("\xff"), false);
  body("invalid byte after 40 ASCII bytes", text(std::string(40, 'a') + "\xfe"), false);
  body("invalid text as a dictionary key",
       Value(Type::mapOf(types::string(), Type::basic(Kind::Int32)), Value::Entries{{text("\xff"), toValue(int32_t{1})}}),
       false);
  // Object paths.
  body("root path", path("/"), true);
  body("path", path("/a/b_0/C"), true);
  body("empty path", path(""), false);
  body("trailing slash", path("/a/"), false);
  body("double slash", path("/a//b"), false);
  body("dot in path", path("/a.b"), false);
  body("relative path", path("a"), false);
  // Signature values.
  body("signature", sig("a{sv}(ii)"), true);
  body("empty signature", sig(""), true);
  body("empty structure in a signature", sig("()"), false);
  body("variant key", sig("a{vs}"), false);
  body("dictionary entry outside an array", sig("{sv}"), false);
  body("dictionary entry of one type", sig("a{s}"), false);
  body("dictionary entry of three types", sig("a{sss}"), false);
  body("array without element", sig("a"), false);
  body("32 arrays", sig(std::string(32, 'a') + "y"), true);
  body("33 arrays", sig(std::string(33, 'a') + "y"), false);
  body("32 structures", sig(std::string(32, '(') + "y" + std::string(32, ')')), true);
  body("33 structures", sig(std::string(33, '(') + "y" + std::string(33, ')')), false);
  body("unknown code", sig("m"), false);
  // Variants.
  body("variant", variant("i", toValue(int32_t{1})), true);
  body("variant signature of another type", variant("s", toValue(int32_t{1})), false);
  body("variant of an empty structure", toValue(MUST(MakeVariant(Value(Type::structOf({}), Value::List{})))), false);
  // Nesting, in the types of the body.
  body("32 nested lists", inLists(toValue(int32_t{1}), 32), true);
  body("33 nested lists", inLists(toValue(int32_t{1}), 33), false);
  body("32 nested records", inRecords(toValue(uint8_t{1}), 32), true);
  body("33 nested records", inRecords(toValue(uint8_t{1}), 33), false);
  body("32 lists and 32 records alternating", alternating(toValue(int32_t{1}), 32, 32), true);
  body("33 lists and 31 records alternating", alternating(toValue(int32_t{1}), 33, 31), true);
  body("33 records and 31 lists alternating", alternating(toValue(int32_t{1}), 31, 33), false);
  body("64 nested variants", inVariants(toValue(uint8_t{1}), 64), true);
  body("65 nested variants", inVariants(toValue(uint8_t{1}), 65), false);
  body("variants in 32 lists, 63 deep", inLists(inVariants(toValue(int32_t{1}), 31), 32), true);
  body("variants in 32 lists, 64 deep", inLists(inVariants(toValue(int32_t{1}), 32), 32), true);
  body("variants in 32 lists, 65 deep", inLists(inVariants(toValue(int32_t{1}), 33), 32), false);
  body("empty structure", Value(Type::structOf({}), Value::List{}), false);
  body("empty structure in a list", Value(Type::listOf(Type::structOf({})), Value::List{}), false);
  // Sizes.
  body("array of 64 MiB", Value(types::bytes(), std::string(kMaxArrayBytes, 'x')), true);
  body("array of 64 MiB and one byte", Value(types::bytes(), std::string(kMaxArrayBytes + 1, 'x')), false);

  // Headers.
  auto header = [&](const char* what, uint8_t code, std::string value, bool ok) {
    Message m = withBody({});
    m.Headers.setText(code, value);
    c.push_back({what, std::move(m), ok});
  };
  for (auto [name, ok] : std::initializer_list<std::pair<const char*, bool>>{
           {":1.2", true}, {"a.b", true}, {"org.freedesktop.DBus", true}, {"a-b.c_d", true}, {":1.2-x._0", true},
           {":1.2a.3", true}, {"a", false}, {"1a.b", false}, {"a.1b", false}, {"a..b", false}, {".a.b", false},
           {"a.b.", false}, {":1.", false}, {":1..2", false}, {":1:2", false}, {"", false}, {"a.b\xc3\xa9", false}, {"a b.c", false},
           {"a.b/c", false}}) {
    header("destination", FieldDestination, name, ok);
    header("sender", FieldSender, name, ok);
  }
  header("255-byte destination", FieldDestination, "a." + std::string(253, 'b'), true);
  header("256-byte destination", FieldDestination, "a." + std::string(254, 'b'), false);
  header("reserved path", FieldPath, "/org/freedesktop/DBus/Local", false);
  header("path beginning with the reserved one", FieldPath, "/org/freedesktop/DBus/LocalX", false);
  header("interface beginning with the reserved one", FieldInterface, "org.freedesktop.DBus.LocalX", false);
  header("interface under the reserved one", FieldInterface, "org.freedesktop.DBus.Local.x", false);
  // Unique names without two elements that are not empty break the name rules; libdbus
  // lets them pass.
  for (const char* n : {":", ":1", ":a", ":-", ":.1"}) {
    Message m = withBody({});
    m.Headers.setText(FieldDestination, n);
    c.push_back({"one-element unique name", std::move(m), false, true});
  }
  header("a path under the reserved one", FieldPath, "/org/freedesktop/DBus/Local/x", false);
  header("reserved interface", FieldInterface, "org.freedesktop.DBus.Local", false);
  {
    Message m = withBody({}, TypeMethodReply);
    m.Headers.setNumber(FieldReplySerial, 0);
    c.push_back({"reply serial 0", std::move(m), false});
    Message z = withBody({});
    z.SetSerial(0);
    c.push_back({"serial 0", std::move(z), false});
  }
  {
    Message m = withBody({text("a")});
    m.Headers.setText(FieldSignature, "i");
    c.push_back({"signature of another type", std::move(m), false});
    m.Headers.setText(FieldSignature, "ss");
    c.push_back({"signature with one type too many", std::move(m), false});
  }
  {
    Message m = withBody({});
    m.Headers.setText(FieldSignature, "s");
    c.push_back({"signature without a body", std::move(m), false});
  }
  {
    Message m = withBody({});
    // Fields of unknown codes are refused by the codec itself (IsValid).
    m.Headers.set(12, MakeVariantOf(std::string("ok")));
    c.push_back({"unknown header field", std::move(m), false});
  }
  return c;
}

TEST(LibdbusDiff, CraftedMessages) {
  for (const Case& k : crafted()) {
    for (ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
      if (order == ByteOrder::Big && std::string_view(k.what).find("64 MiB") != std::string_view::npos) continue;
      Verdicts v = judge(k.msg, order);
      if (!v.codecWrote) {
        // Beyond the codec's own depth limit (64, variants included): nothing to compare.
        EXPECT_FALSE(k.ok) << k.what;
        continue;
      }
      EXPECT_EQ(v.oursOk, k.ok) << k.what << "\n" << describe(k.msg, v);
      EXPECT_EQ(v.libdbusOk, k.libdbusOk.value_or(k.ok)) << k.what << "\n" << describe(k.msg, v);
    }
  }
}

// Random messages made of pieces that are often just right and often just wrong.
class Risky {
 public:
  explicit Risky(uint64_t seed) : rng_(seed) {}

  // Whether the last message holds a variant whose signature is not its value's type (it
  // may still be one that writes the same bytes, which libdbus cannot tell apart).
  bool mismatched() const { return mismatched_; }

  Message message() {
    mismatched_ = false;
    const uint8_t type = static_cast<uint8_t>(pick(1, 4));
    Message m;
    m.Type = type;
    m.SetSerial(static_cast<uint32_t>(pick(chance(3) ? 0 : 1, 1000)));
    if (type == TypeMethodCall || type == TypeSignal || chance(20)) m.Headers.setText(FieldPath, chance(90) ? "/a/b" : pathText());
    if (type == TypeSignal || chance(50)) m.Headers.setText(FieldInterface, "a.b");
    if (type == TypeMethodCall || type == TypeSignal) m.Headers.setText(FieldMember, "M");
    if (type == TypeError) m.Headers.setText(FieldErrorName, "a.b.E");
    if (type == TypeMethodReply || type == TypeError) m.Headers.setNumber(FieldReplySerial, static_cast<uint32_t>(pick(chance(5) ? 0 : 1, 9)));
    if (chance(30)) m.Headers.setText(FieldDestination, busName());
    if (chance(20)) m.Headers.setText(FieldSender, busName());
    std::string sig;
    for (int n = pick(0, 3); n > 0; --n) {
      Value v = value(pick(0, 4));
      sig += v.type()->signature();
      m.Body.push_back(std::move(v));
    }
    if (!m.Body.empty()) m.Headers.setText(FieldSignature, chance(3) ? sig + "y" : sig);
    return m;
  }

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return pick(0, 99) < percent; }

 private:
  using Pieces = std::initializer_list<std::string_view>;
  std::string fromPieces(Pieces good, Pieces bad, int most) {
    std::string s;
    for (int n = pick(0, most); n > 0; --n) {
      if (chance(4)) {
        s += *(bad.begin() + pick(0, static_cast<int>(bad.size()) - 1));
      } else {
        s += *(good.begin() + pick(0, static_cast<int>(good.size()) - 1));
      }
    }
    return s;
  }
  std::string textBytes() {
    return fromPieces({"a", "Zq", "0123456789abcdef", " ", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xef\xbf\xbf",
                       "\x7f", "\xf4\x8f\xbf\xbf"},
                      {std::string_view("\0", 1), "\x80", "\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf8", "\xe0\x9f\xbf",
                       "\xf4\x90\x80\x80"},
                      12);
  }
  std::string pathText() { return fromPieces({"/a", "/_0", "/B"}, {"/", "a", ".", "\xc3\xa9", "-"}, 4); }
  std::string busName() {
    std::string s = chance(40) ? ":1." + std::to_string(pick(0, 99)) : "a.b";
    s += fromPieces({".b", ".c_d", ".e-f", ".0", "x"}, {"..", ".", ":", "\xc3\xa9", " ", ".9"}, 3);
    return s;
  }
  std::string sigText() {
    return fromPieces({"s", "i", "v", "ay", "a{sv}", "(ii)", "a(sy)", "aa", "a"}, {"(", ")", "{", "}", "()", "m", "{sv}"}, 5);
  }

  Value value(int depth) {
    switch (depth <= 0 ? pick(0, 3) : pick(0, 7)) {
      case 0: return toValue(textBytes());
      case 1: return Value(types::objectPath(), chance(80) ? std::string("/x/y") : pathText());
      case 2: return Value(types::signature(), Signature::Unchecked(sigText()));
      case 3: return toValue(static_cast<int32_t>(pick(-5, 5)));
      case 4: {
        Value inner = value(depth - 1);
        if (chance(8)) {
          std::string other = chance(50) ? "s" : "i";
          if (other != inner.type()->signature()) mismatched_ = true;
          return variant(std::move(other), std::move(inner));
        }
        return toValue(MUST(MakeVariant(std::move(inner))));
      }
      case 5: {
        // A list of values of one type.
        Value first = value(depth - 1);
        Value::List elems{first};
        for (int n = pick(0, 2); n > 0; --n) elems.push_back(chance(50) ? first : similar(first));
        return Value(Type::listOf(first.type()), std::move(elems));
      }
      case 6: {
        Value::List fields;
        std::vector<const Type*> types;
        for (int n = pick(chance(5) ? 0 : 1, 3); n > 0; --n) {
          fields.push_back(value(depth - 1));
          types.push_back(fields.back().type());
        }
        return Value(Type::structOf(types), std::move(fields));
      }
      default: {
        // Deep nesting around the edge of the limits.
        Value v = toValue(int32_t{1});
        switch (pick(0, 3)) {
          case 0: return inLists(v, pick(30, 34));
          case 1: return inRecords(v, pick(30, 34));
          case 2: return inVariants(v, pick(60, 66));
          default: return inLists(inVariants(v, pick(28, 36)), pick(28, 33));
        }
      }
    }
  }
  // Another value of v's type where one is easy to make.
  Value similar(const Value& v) {
    if (v.type() == types::string()) return toValue(textBytes());
    if (v.type() == types::objectPath()) return Value(types::objectPath(), pathText());
    return v;
  }

  std::mt19937_64 rng_;
  bool mismatched_ = false;
};

TEST(LibdbusDiff, RandomMessages) {
  Risky r(20240518);
  int refused = 0, accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    Message m = r.message();
    Verdicts v = judge(m, r.chance(50) ? ByteOrder::Little : ByteOrder::Big);
    if (!v.codecWrote) continue;
    if (r.mismatched()) {
      ASSERT_FALSE(v.oursOk) << "message " << i << "\n" << describe(m, v);
      continue;
    }
    ASSERT_EQ(v.oursOk, v.libdbusOk) << "message " << i << "\n" << describe(m, v);
    (v.oursOk ? accepted : refused)++;
  }
  // Both kinds are well represented.
  EXPECT_GT(accepted, 3000);
  EXPECT_GT(refused, 3000);
}

}  // namespace
}  // namespace dbus1
