// Descriptions of exported types: the static description the framework computes from them
// (method, signal and property records, property rules), and the fatal faults.
#include <gtest/gtest.h>

#include <atomic>
#include <shared_mutex>

#include "dbus1/introspect/introspect.h"
#include "dbusutil/describe.h"
#include "dbusutil/errors.h"
#include "dbusutil/implementer_static.h"

namespace dbusutil {
namespace {

using dbus1::Err;
using dbus1::introspect::Arg;

struct Rec {
  int32_t a = 0;
  std::string b;
};

// Carries the cases that StaticDescription reads back: methods with none, one or two out values,
// locks beside properties, and annotated fields. The fields must stand in the order GetTypeInfo
// lists them, because a field listed out of declaration order ends the program (see MemberOrder).
class Sample : public Implementer {
 public:
  std::string GetInterfaceName() override { return "com.example.Sample"; }
  const TypeInfo* GetTypeInfo() const override;

  Err Zeta(std::string, int32_t) { return {}; }
  std::pair<std::vector<std::string>, Err> Alpha(std::string) { return {{}, Err()}; }
  // A tuple carries several out values ahead of the Err; the Err itself becomes no argument, so
  // this gives n and flag only.
  std::tuple<int32_t, bool, Err> Mid() { return {0, false, Err()}; }
  Err Beta() { return {}; }

  // Registered with member instead of field, so it is listed without becoming a property; the
  // expected properties begin with Name.
  std::string hidden;
  std::string Name = "n";
  std::shared_mutex NameMu;     // guards Name, not a property
  std::atomic<int32_t> State{1};
  int32_t Both = 0;
  int32_t Ignored = 0;
  std::shared_mutex PropsMu;
  uint32_t Inv = 0;
  int32_t StateMu = 0;          // not after State: a property
};

const TypeInfo* Sample::GetTypeInfo() const {
  // Built once, on the first call, so each caller gets the same address. Alpha has one out value,
  // so the second name in "names, extra" is surplus; Zeta's names arrive separately through
  // methods, and " id , fingerName ," comes out as id and fingerName. Both gives access twice, and
  // the later readwrite replaces w; its blank after a comma and its trailing comma do no harm.
  static const TypeInfo info =
      describe<Sample>("Sample")
          .method("Zeta", &Sample::Zeta)
          .method("Alpha", &Sample::Alpha, R"(in:" id " out:"names, extra")")
          .method("Mid", &Sample::Mid, R"(out:"n,flag")")
          .method("Beta", &Sample::Beta)
          .methods({{"Zeta", R"(in:" id , fingerName ,")"}})
          .signal("Done", {arg<std::string>("id"), arg<int32_t>("code")})
          .signal("Empty", {})
          .member("hidden", &Sample::hidden)
          .field("Name", &Sample::Name)
          .field("NameMu", &Sample::NameMu)
          .field("State", &Sample::State, R"(prop:"access:r,emit:false")")
          .field("Both", &Sample::Both, R"(prop:"access:w, access:readwrite,emit:invalidates,")")
          .field("Ignored", &Sample::Ignored, R"(prop:"-")")
          .field("PropsMu", &Sample::PropsMu)
          .field("Inv", &Sample::Inv, R"(prop:"emit:true")")
          .field("StateMu", &Sample::StateMu)
          .build();
  return &info;
}

std::vector<std::string> names(const auto& list) {
  std::vector<std::string> out;
  for (const auto& x : list) out.push_back(x.Name);
  return out;
}

// The size check comes first so that the loop can index both lists; without it a longer a would
// read past the end of b.
bool sameArgs(const std::vector<Arg>& a, const std::vector<Arg>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].Name != b[i].Name || a[i].Type != b[i].Type || a[i].Direction != b[i].Direction) return false;
  return true;
}

TEST(Describe, StaticDescription) {
  Sample s;
  auto st = newImplementerStatic(*s.GetTypeInfo(), s, s.GetInterfaceName());
  const auto& i = st->introspectInterface;
  EXPECT_EQ(i.Name, "com.example.Sample");
  EXPECT_TRUE(i.Annotations.empty());

  // Methods in ascending name order; names trimmed, empty ones dropped, surplus ignored.
  ASSERT_EQ(names(i.Methods), (std::vector<std::string>{"Alpha", "Beta", "Mid", "Zeta"}));
  EXPECT_TRUE(sameArgs(i.Methods[0].Args, {{"id", "s", "in"}, {"names", "as", "out"}}));
  EXPECT_TRUE(i.Methods[1].Args.empty());
  EXPECT_TRUE(sameArgs(i.Methods[2].Args, {{"n", "i", "out"}, {"flag", "b", "out"}}));
  EXPECT_TRUE(sameArgs(i.Methods[3].Args, {{"id", "s", "in"}, {"fingerName", "i", "in"}}));

  // Signals in declaration order, arguments without direction.
  ASSERT_EQ(names(i.Signals), (std::vector<std::string>{"Done", "Empty"}));
  EXPECT_TRUE(sameArgs(i.Signals[0].Args, {{"id", "s", ""}, {"code", "i", ""}}));

  // Properties: the lock after Name, the prop:"-" member and PropsMu are none.
  struct Want {
    const char* name;
    const char* sig;
    accessType access;
    emitType emit;
  } want[] = {
      {"Name", "s", accessRead, emitTrue},
      {"State", "i", accessRead, emitFalse},
      {"Both", "i", accessReadWrite, emitInvalidates},
      {"Inv", "u", accessRead, emitTrue},
      {"StateMu", "i", accessRead, emitTrue},
  };
  // Both sizes are asserted before the loop, since a shorter Properties list would be indexed past
  // its end. The rows follow declaration order because Properties is compared by position, while
  // props is looked up by name.
  ASSERT_EQ(i.Properties.size(), std::size(want));
  ASSERT_EQ(st->props.size(), std::size(want));
  for (size_t k = 0; k < std::size(want); ++k) {
    const auto& w = want[k];
    EXPECT_EQ(i.Properties[k].Name, w.name);
    EXPECT_EQ(i.Properties[k].Type, w.sig);
    EXPECT_EQ(i.Properties[k].Access, accessTypeString(w.access));
    const fieldPropStatic& p = st->props.at(w.name);
    EXPECT_EQ(p.access, w.access) << w.name;
    EXPECT_EQ(p.emit, w.emit) << w.name;
    EXPECT_EQ(p.signature, w.sig) << w.name;
    EXPECT_EQ(p.valueType, fieldPropValueNotProp) << w.name;
  }
}

TEST(Describe, RuleTexts) {
  EXPECT_EQ(accessTypeString(accessRead), "read");
  EXPECT_EQ(accessTypeString(accessWrite), "write");
  EXPECT_EQ(accessTypeString(accessReadWrite), "readwrite");
  EXPECT_EQ(accessTypeString(7), "invalid(7)");
  EXPECT_EQ(emitTypeString(emitFalse), "false");
  EXPECT_EQ(emitTypeString(emitTrue), "true");
  EXPECT_EQ(emitTypeString(emitInvalidates), "invalidates");
  EXPECT_EQ(emitTypeString(-1), "invalid(-1)");
}

// A struct-typed property, and a custom property reached through its member's address.
class Counter : public Property {
 public:
  const dbus1::Type* GetType() override { return dbus1::typeOf<uint64_t>(); }
  std::pair<dbus1::Value, Err> GetValue() override { return {dbus1::toValue(n), Err()}; }
  std::pair<bool, Err> SetValue(const dbus1::Value& v) override {
    // Compared before n is overwritten; afterwards the two would be equal and no change would be
    // reported. With n at 0, setting 5 returns true and setting 5 again returns false.
    bool changed = v.uint64() != n;
    n = v.uint64();
    return {changed, Err()};
  }
  void SetNotifyChangedFunc(std::function<void(const dbus1::Value&)> f) override { notify = std::move(f); }
  uint64_t n = 0;
  std::function<void(const dbus1::Value&)> notify;
};

struct Pair {
  int32_t x = 0;
  std::string y;
};

}  // namespace
}  // namespace dbusutil

// Stands outside dbusutil, so it names the type in full, and the namespaces are closed before it
// and reopened after. The fields go in as x, then y, and Custom's P is expected to have the
// signature (is).
DBUS1_RECORD(dbusutil::Pair, dbus1::field("x", &dbusutil::Pair::x), dbus1::field("y", &dbusutil::Pair::y));

namespace dbusutil {
namespace {

class Custom : public Implementer {
 public:
  std::string GetInterfaceName() override { return "com.example.Custom"; }
  const TypeInfo* GetTypeInfo() const override {
    static const TypeInfo info = describe<Custom>("Custom")
                                     .field("Count", &Custom::Count, R"(prop:"access:rw")")
                                     .field("Shared", &Custom::Shared)
                                     .field("P", &Custom::P)
                                     .build();
    return &info;
  }
  // Held by value, so the framework reaches it through the member's address and the kind is
  // fieldPropValuePtrImplProp. Shared below is already a pointer and gets fieldPropValueImplProp.
  Counter Count;
  std::shared_ptr<Counter> Shared = std::make_shared<Counter>();
  Pair P;
};

TEST(Describe, CustomAndStructProperties) {
  Custom c;
  auto st = newImplementerStatic(*c.GetTypeInfo(), c, c.GetInterfaceName());
  const auto& count = st->props.at("Count");
  EXPECT_EQ(count.valueType, fieldPropValuePtrImplProp);
  EXPECT_EQ(count.signature, "t");
  EXPECT_EQ(st->props.at("Shared").valueType, fieldPropValueImplProp);
  const auto& p = st->props.at("P");
  EXPECT_EQ(p.signature, "(is)");
  EXPECT_TRUE(p.hasStruct);
  EXPECT_FALSE(count.hasStruct);
}

// ---- faults of a description end the program --------------------------------------------

class BadIn : public Implementer {
 public:
  std::string GetInterfaceName() override { return "com.example.BadIn"; }
  const TypeInfo* GetTypeInfo() const override {
    // One name for two parameters: id goes to index 0, and the bool at index 1 has none, hence
    // in[1] in the message.
    static const TypeInfo info =
        describe<BadIn>("BadIn").method("Claim", &BadIn::Claim, R"(in:"id")").build();
    return &info;
  }
  Err Claim(std::string, bool) { return {}; }
};

class BadOut : public Implementer {
 public:
  std::string GetInterfaceName() override { return "com.example.BadOut"; }
  const TypeInfo* GetTypeInfo() const override {
    static const TypeInfo info = describe<BadOut>("BadOut").method("List", &BadOut::List).build();
    return &info;
  }
  std::pair<std::vector<std::string>, Err> List() { return {{}, Err()}; }
};

// The tag is a template argument, so each text makes a distinct type with its own static info. A
// template argument of this kind cannot point at a string literal, which is why the texts below
// are named constexpr arrays.
template <const char* Tag>
class BadProp : public Implementer {
 public:
  std::string GetInterfaceName() override { return "com.example.BadProp"; }
  const TypeInfo* GetTypeInfo() const override {
    static const TypeInfo info = describe<BadProp>("BadProp").field("X", &BadProp::X, Tag).build();
    return &info;
  }
  int32_t X = 0;
};
// The bad part follows a good one, so the reader has to go on past the first comma to find it.
constexpr char kBadAccess[] = R"(prop:"emit:true,access:rx")";
constexpr char kBadEmit[] = R"(prop:"emit:maybe")";
// Each of these used to leave the property read-only without a word.
constexpr char kMisspeltPart[] = R"(prop:"acess:rw")";
constexpr char kBarePart[] = R"(prop:"rw")";
constexpr char kUnclosed[] = R"(prop:"access:rw)";
constexpr char kUnquoted[] = R"(prop:access:rw)";
constexpr char kBlankAfterColon[] = R"(prop: "access:rw")";
// Two annotations need a blank between them, as in Alpha's in and out; here the prop one starts
// straight after a closing quote.
constexpr char kNoBlankBetween[] = R"(json:"x"prop:"access:rw")";

// Stops after GetTypeInfo, so a death seen through it comes from building the description and not
// from newImplementerStatic.
template <class T>
void describeOnly() {
  T t;
  (void)t.GetTypeInfo();
}

// Builds the description first and then computes the static part, so it also meets the faults that
// describeOnly meets: the rx access dies with the same message in both.
template <class T>
void computeStatic() {
  T t;
  newImplementerStatic(*t.GetTypeInfo(), t, t.GetInterfaceName());
}

TEST(DescribeDeathTest, Faults) {
  // In this style gtest runs the test binary afresh for each death check, so the static
  // descriptions are unbuilt in the child. gtest restores its flags after each test, which is why
  // each of these death tests sets it again.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The ^ ties the match to the start of the child's error output and the newline to the end of
  // the message, so output ahead of it or extra words at its end would fail the check.
  EXPECT_DEATH(computeStatic<BadIn>(), "^failed to get BadIn\\.Claim in\\[1\\] argument name\n");
  EXPECT_DEATH(computeStatic<BadOut>(), "^failed to get BadOut\\.List out\\[0\\] argument name\n");
  EXPECT_DEATH(computeStatic<BadProp<kBadAccess>>(), "^invalid access \"rx\"\n");
  EXPECT_DEATH(computeStatic<BadProp<kBadEmit>>(), "^invalid emit \"maybe\"\n");
}

// A prop annotation that cannot be read whole ends the program when the description is
// built, before any object of the type is exported.
TEST(DescribeDeathTest, MalformedPropAnnotation) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(describeOnly<BadProp<kBadAccess>>(), "^invalid access \"rx\"\n");
  EXPECT_DEATH(describeOnly<BadProp<kMisspeltPart>>(), "^invalid prop part \"acess:rw\"\n");
  EXPECT_DEATH(describeOnly<BadProp<kBarePart>>(), "^invalid prop part \"rw\"\n");
  EXPECT_DEATH(describeOnly<BadProp<kUnclosed>>(), "^BadProp\\.X: malformed annotation ");
  EXPECT_DEATH(describeOnly<BadProp<kUnquoted>>(), "^BadProp\\.X: malformed annotation ");
  EXPECT_DEATH(describeOnly<BadProp<kBlankAfterColon>>(), "^BadProp\\.X: malformed annotation ");
  EXPECT_DEATH(describeOnly<BadProp<kNoBlankBetween>>(), "^BadProp\\.X: malformed annotation ");
}

// ---- the description tied to its type ----------------------------------------------------

class Own : public Exported<Own> {
 public:
  std::string GetInterfaceName() override { return "com.example.Own"; }
  // Own has no GetTypeInfo itself; its base Exported<Own> provides one, and TiedToItsType checks
  // that it carries this description.
  static TypeInfoOf<Own> Describe() { return describe<Own>("Own").field("A", &Own::A).build(); }
  int32_t A = 0;
};

// Returns another type's description: does not compile as an Exported<Borrower>.
class Borrower : public Implementer {
 public:
  std::string GetInterfaceName() override { return "com.example.Borrower"; }
  const TypeInfo* GetTypeInfo() const override { return {}; }
  static TypeInfoOf<Own> Describe() { return Own::Describe(); }
};

// Describes itself by the annotation path's TypeInfo, not by its own type's description.
class Untyped : public Implementer {
 public:
  std::string GetInterfaceName() override { return "com.example.Untyped"; }
  const TypeInfo* GetTypeInfo() const override { return {}; }
  // The conversion to TypeInfo on return drops the tie to Untyped, so the compiler can no longer
  // tell whose description it is.
  static TypeInfo Describe() { return describe<Untyped>("Untyped").build(); }
};

// The concept is asked directly, because using a wrong type as Exported<T> would stop the whole
// test from compiling.
static_assert(DescribesItself<Own>);
static_assert(!DescribesItself<Borrower>);
static_assert(!DescribesItself<Untyped>);
static_assert(!DescribesItself<Sample>);  // no Describe at all
// A description of T converts to a TypeInfo but is made only by describe<T>.
static_assert(std::is_convertible_v<TypeInfoOf<Own>, TypeInfo>);
static_assert(!std::is_constructible_v<TypeInfoOf<Own>, TypeInfo>);
static_assert(!std::is_constructible_v<TypeInfoOf<Borrower>, TypeInfoOf<Own>>);

TEST(Describe, TiedToItsType) {
  Own own;
  Sample sample;
  const TypeInfo* info = own.GetTypeInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info, own.GetTypeInfo());  // built once
  EXPECT_EQ(info->name, "Own");
  ASSERT_TRUE(info->isInstance);
  EXPECT_TRUE(info->isInstance(own));
  // sample is also an Implementer, so the check has to tell the concrete types apart and not just
  // the base.
  EXPECT_FALSE(info->isInstance(sample));
  EXPECT_TRUE(sample.GetTypeInfo()->isInstance(sample));
}

// Members listed out of declaration order.
class Disordered : public Implementer {
 public:
  std::string GetInterfaceName() override { return "com.example.Disordered"; }
  const TypeInfo* GetTypeInfo() const override {
    static const TypeInfo info =
        describe<Disordered>("Disordered").field("B", &Disordered::B).field("A", &Disordered::A).build();
    return &info;
  }
  int32_t A = 0;
  int32_t B = 0;
};

class Twice : public Implementer {
 public:
  std::string GetInterfaceName() override { return "com.example.Twice"; }
  const TypeInfo* GetTypeInfo() const override {
    static const TypeInfo info = describe<Twice>("Twice").field("A", &Twice::A).field("B", &Twice::A).build();
    return &info;
  }
  int32_t A = 0;
};

// Carries the property's name and value type. Faults use this name: the message says B although
// the member is b.
inline constexpr PropertyDecl<int32_t> kA{"A"}, kB{"B"};
class TypedDisordered : public Exported<TypedDisordered> {
 public:
  std::string GetInterfaceName() override { return "com.example.TypedDisordered"; }
  static TypeInfoOf<TypedDisordered> Describe() {
    // a and b are in order between themselves; mu is listed last but declared first, so the fault
    // falls on mu. Plain members are thus held to the same order as properties.
    return describe<TypedDisordered>("TypedDisordered")
        .property(kA, &TypedDisordered::a)
        .property(kB, &TypedDisordered::b, {Access::ReadWrite}, &TypedDisordered::mu)
        .member("mu", &TypedDisordered::mu)
        .build();
  }

 private:
  std::shared_mutex mu;
  int32_t a = 0;
  int32_t b = 0;
};

// A custom property registered under another type than the one it reports.
inline constexpr PropertyDecl<uint32_t> kCount{"Count"};
class WrongCustom : public Exported<WrongCustom> {
 public:
  std::string GetInterfaceName() override { return "com.example.WrongCustom"; }
  static TypeInfoOf<WrongCustom> Describe() {
    // kCount says uint32, signature u, while Counter reports t through GetType. That is a virtual
    // call, so the mismatch comes out when the program runs and not when it compiles.
    return describe<WrongCustom>("WrongCustom").property(kCount, &WrongCustom::count).build();
  }
  Counter count;  // uint64
};

TEST(DescribeDeathTest, DeclaredTypeOfCustomProperty) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(computeStatic<WrongCustom>(), "^WrongCustom\\.Count: declared of type u but its property has type t\n");
}

TEST(DescribeDeathTest, MemberOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(describeOnly<TypedDisordered>(), "^TypedDisordered\\.mu: listed after B but declared before it");
  EXPECT_DEATH(describeOnly<Disordered>(), "^Disordered\\.A: listed after B but declared before it");
  EXPECT_DEATH(describeOnly<Twice>(), "^Twice\\.B: the same member as A\n");
}

// ---- ToError ------------------------------------------------------------------------------

TEST(ToError, Mapping) {
  EXPECT_FALSE(ToError(dbus1::Err()));
  // A plain error has no name, so it gets the Unnamed one with its text as the body; errors that
  // already are bus errors keep theirs.
  struct Case {
    dbus1::Err err;
    std::string name, text;
  } cases[] = {
      {dbus1::Err::plain("device abnormal"), "com.tarnex.DBus.Error.Unnamed", "device abnormal"},
      {dbus1::NewBusError("com.example.Error.Busy", "busy now"), "com.example.Error.Busy", "busy now"},
      // A bus error received (a call the method made) goes on under its own name.
      {dbus1::NewError("org.x.E", {dbus1::toValue(std::string("t"))}), "org.x.E", "t"},
  };
  for (const auto& c : cases) {
    Err e = ToError(c.err);
    const auto* b = e.as<dbus1::BusError>();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Name, c.name);
    ASSERT_EQ(b->Body.size(), 1u);
    EXPECT_EQ(b->Body[0].type(), dbus1::types::string());
    EXPECT_EQ(b->Body[0].str(), c.text);
  }
}

}  // namespace
}  // namespace dbusutil
