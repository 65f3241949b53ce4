// Exported C++ functions as Methods, method tables and the export tables, without a bus.
#include <gtest/gtest.h>

#include "dbus1/export/default_handler.h"
#include "dbus1/export/export.h"
#include "dbus1/wire/headers.h"
#include "dbus1/wire/store.h"
#include "err_checks.h"

namespace dbus1 {
namespace {

// ---- the selection rule, in types ----------------------------------------------------------

using OnlyError = Err(int32_t);
using TwoResults = std::tuple<std::string, uint32_t, Err> (*)(Sender, const std::string&);
using PairResult = std::pair<std::vector<std::string>, Err>(Message);
using TupleOfError = std::tuple<Err>();
using NoResult = void(int32_t);
using PlainResult = int32_t();
using ErrorNotLast = std::tuple<Err, int32_t>();
using OtherErrorType = std::shared_ptr<const BusError>();

// The member functions are named only inside decltype below, which never calls them, so they need
// no definitions.
struct Thing {
  Err Reset();
  std::tuple<uint32_t, Err> Count(const std::string&) const;
  int Helper();
};

// A callable qualifies when its result is Err itself or a pair or tuple whose last element is Err;
// parameters and constness do not matter in these cases. A broken rule stops the build rather than
// failing a test run.
static_assert(isExportable<OnlyError>);
static_assert(isExportable<TwoResults>);
static_assert(isExportable<PairResult>);
static_assert(isExportable<TupleOfError>);
static_assert(isExportable<decltype(&Thing::Reset)>);
static_assert(isExportable<decltype(&Thing::Count)>);
static_assert(isExportable<std::function<Err()>>);
// Rejected are results with no Err, an Err that is not in last place, a pointer to BusError in
// place of Err, and types that cannot be called at all.
static_assert(!isExportable<NoResult>);
static_assert(!isExportable<PlainResult>);
static_assert(!isExportable<ErrorNotLast>);
static_assert(!isExportable<OtherErrorType>);
static_assert(!isExportable<decltype(&Thing::Helper)>);
static_assert(!isExportable<int>);
static_assert(!isExportable<std::string>);

// ---- Methods made from functions -----------------------------------------------------------

TEST(MakeMethod, ParametersResultsAndTheBusError) {
  // Sender and Message count as ordinary arguments at this level: whoever invokes Call has to
  // supply them in their positions, as the test does below.
  auto m = MakeMethod([](Sender who, const std::string& s, int32_t n, Message call)
                          -> std::tuple<std::string, uint32_t, Err> {
    if (n < 0) return {"", 0, NewError("com.example.Negative", {toValue(std::string("n < 0"))})};
    return {who + ":" + s + ":" + headerText(call, FieldMember), uint32_t(n) * 2, Err()};
  });
  ASSERT_EQ(m->NumArguments(), 4u);
  EXPECT_EQ(m->ArgumentValue(0).type(), types::sender());
  EXPECT_EQ(m->ArgumentValue(1).type(), types::string());
  EXPECT_EQ(m->ArgumentValue(2).type(), Type::basic(Kind::Int32));
  EXPECT_EQ(m->ArgumentValue(3).type(), types::message());
  // The tuple has three elements but only two returns, because the trailing Err is split off and
  // comes back as the second half of what Call returns.
  ASSERT_EQ(m->NumReturns(), 2u);
  EXPECT_EQ(m->ReturnValue(0).type(), types::string());
  EXPECT_EQ(m->ReturnValue(1).type(), Type::basic(Kind::Uint32));

  Message call;
  call.Type = TypeMethodCall;
  setHeaderText(call, FieldMember, "Frob");
  // With n = 21 the first branch is skipped: the text joins ":1.7", "x" and the member header
  // "Frob" with colons, and the number is 21 * 2 = 42.
  auto [out, err] = m->Call({toValue(Sender(":1.7")), toValue(std::string("x")), toValue(int32_t(21)), toValue(call)});
  ASSERT_NO_ERR(err);
  EXPECT_EQ(out, (Value::List{toValue(std::string(":1.7:x:Frob")), toValue(uint32_t(42))}));

  // With n = -1 the lambda still fills its tuple with "" and 0, yet the caller gets an empty list:
  // results are dropped when the error is set.
  auto [none, failed] = m->Call({toValue(Sender()), toValue(std::string()), toValue(int32_t(-1)), toValue(call)});
  EXPECT_TRUE(none.empty());
  ASSERT_TRUE(failed.as<BusError>());
  EXPECT_EQ(failed.as<BusError>()->Name, "com.example.Negative");
  EXPECT_EQ(failed.message(), "n < 0");
}

TEST(MakeMethod, ValuesOfTheWrongShapeAreInvalidArgs) {
  auto m = MakeMethod([](std::vector<int32_t>) -> Err { return {}; });
  // One parameter is declared and none is passed; the next line passes the right number with the
  // wrong type. Both come back as a BusError in the result.
  EXPECT_EQ(m->Call({}).second.as<BusError>()->Name, "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ(m->Call({toValue(std::string("x"))}).second.as<BusError>()->Name, "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_FALSE(m->Call({toValue(std::vector<int32_t>{1})}).second);
}

TEST(MakeMethod, MessageRoundTripsThroughItsValue) {
  Message msg;
  msg.Type = TypeMethodCall;
  msg.Flags = FlagNoReplyExpected;
  setHeaderText(msg, FieldMember, "M");
  setHeaderPath(msg, ObjectPath("/a/b"));
  msg.Body = {toValue(int32_t(1)), toValue(std::string("two"))};
  msg.SetSerial(77);
  Message back;
  fromValue(toValue(msg), back);
  EXPECT_EQ(back.Type, msg.Type);
  EXPECT_EQ(back.Flags, msg.Flags);
  EXPECT_EQ(back.Serial(), 77u);
  EXPECT_EQ(headerText(back, FieldMember), "M");
  EXPECT_EQ(headerPath(back, FieldPath), ObjectPath("/a/b"));
  EXPECT_EQ(back.Body, msg.Body);
}

// Both exported methods work on base, so a test can see through it which object a call reached.
struct Counter {
  int32_t base = 0;
  Err Add(int32_t n) {
    base += n;
    return {};
  }
  std::pair<int32_t, Err> Get() const { return {base, Err()}; }
  int32_t NotExported() const { return base; }
  // Listing a method here does not make it exported: NotExported has no Err in its result, so
  // objectMethods leaves it out.
  static Methods<Counter> dbusMethods() {
    return {{"Add", &Counter::Add}, {"Get", &Counter::Get}, {"NotExported", &Counter::NotExported}};
  }
};

TEST(MakeMethod, MemberFunctionsBoundToTheirObject) {
  auto shared = std::make_shared<Counter>();
  // The weak pointer watches the object without owning it, so after the reset below only the
  // method can be keeping it alive.
  std::weak_ptr<Counter> weak = shared;
  auto add = MakeMethod(shared, &Counter::Add);
  shared.reset();
  ASSERT_FALSE(weak.expired()) << "the method keeps a shared object alive";
  EXPECT_FALSE(add->Call({toValue(int32_t(5))}).second);
  EXPECT_EQ(weak.lock()->base, 5);

  Counter plain{10};
  // A raw pointer carries no ownership, so the object must outlive the method; plain is declared
  // first and therefore destroyed last.
  auto get = MakeMethod(&plain, &Counter::Get);
  EXPECT_EQ(get->Call({}).first, Value::List{toValue(int32_t(10))});
}

TEST(MakeMethod, PublishedMethodsSkipTheUnexportableAndRename) {
  Counter c;
  // The second argument maps a C++ name to the published one: Get appears as Read, while Add,
  // which has no entry, keeps its name.
  std::optional<MethodMap> m = objectMethods(&c, {{"Get", "Read"}});
  ASSERT_TRUE(m);
  std::vector<std::string> names;
  for (const auto& [n, _] : *m) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"Add", "Read"}));
  // A null object yields no map at all, which differs from an empty map, whether the null is
  // untyped or a typed pointer.
  EXPECT_FALSE(objectMethods(nullptr, {}));
  EXPECT_FALSE(objectMethods(static_cast<Counter*>(nullptr), {}));
}

Err onlyErrorImpl() { return {}; }

TEST(MethodTable, OnlyExportableFunctionsBecomeMethods) {
  // Its type is exportable, so only a look at the value can reject it; the same goes for the empty
  // std::function in the table.
  Err (*nullFn)() = nullptr;
  MethodTable t{
      {"Lambda", [](int32_t) -> Err { return {}; }},
      {"Function", std::function<std::pair<std::string, Err>()>([] { return std::pair{std::string("f"), Err()}; })},
      {"Pointer", &onlyErrorImpl},
      {"Text", std::string("not a function")},
      {"Number", 42},
      {"NoError", [](int32_t) { return 1; }},
      {"Void", [] {}},
      {"Null", nullFn},
      {"Empty", std::function<Err()>()},
      {"Ready", MakeMethod([]() -> Err { return {}; })},
  };
  std::vector<std::string> made;
  // Unsuitable entries raise no error and merely have no method. The expected names are in
  // alphabetical order, not in the order written: Function comes before Lambda.
  for (const auto& [name, v] : t)
    if (v.method()) made.push_back(name);
  EXPECT_EQ(made, (std::vector<std::string>{"Function", "Lambda", "Pointer", "Ready"}));
}

}  // namespace
}  // namespace dbus1
