// The typed forms: a type tied to its description (Exported<T>), signals and properties
// declared once with their types, method argument names counted against the method. What
// must not compile is shown by requires-expressions; what goes on the bus by a peer.
#include <fmt/format.h>

#include <atomic>
#include <shared_mutex>

#include "dbusutil/decl.h"
#include "fixture.h"
#include "objects.h"

namespace fwtest {
namespace {

using namespace std::chrono_literals;
using dbusutil::Access;
using dbusutil::EmitRule;
using dbusutil::in;
using dbusutil::InNames;
using dbusutil::out;
using dbusutil::OutNames;
using dbusutil::PropertyDecl;
using dbusutil::SignalDecl;

// Types and argument names repeat those of Device's signals in the same order, because the two
// introspections are compared as text.
inline constexpr SignalDecl<std::string, int32_t, std::string> EnrollStatus{"EnrollStatus", {"id", "code", "msg"}};
inline constexpr SignalDecl<std::string, int32_t, std::string> VerifyStatus{"VerifyStatus", {"id", "code", "msg"}};
// An empty type list with an empty name list: the signal goes out with no arguments, seen below as
// "Reset ()".
inline constexpr SignalDecl<> Reset{"Reset", {}};
namespace device {
// These sit in a namespace of their own because TypedDevice has members with the same names.
// Inside Describe a bare Name would find the member, so the declarations are reached as
// device::Name and so on.
inline constexpr PropertyDecl<std::string> Name{"Name"};
inline constexpr PropertyDecl<int32_t> Type{"Type"};
// Declared with the plain value type although the member is a std::atomic<int32_t>.
inline constexpr PropertyDecl<int32_t> State{"State"};
inline constexpr PropertyDecl<int32_t> Capability{"Capability"};
}  // namespace device

// The test Device again, in the typed form: the same bus interface but for its name.
class TypedDevice : public dbusutil::Exported<TypedDevice> {
 public:
  std::string GetInterfaceName() override { return "com.example.TypedDevice"; }
  // TypedDevice defines no GetTypeInfo itself; the description reaches the framework through the
  // Exported base, which is given the class as its template argument.
  static dbusutil::TypeInfoOf<TypedDevice> Describe() {
    return dbusutil::describe<TypedDevice>("TypedDevice")
        .method("Claim", &TypedDevice::Claim, in("id", "cliamed"))
        .method("Enroll", &TypedDevice::Enroll, in("id", "fingerName"))
        .method("StopEnroll", &TypedDevice::StopEnroll)
        .method("Verify", &TypedDevice::Verify, in("fingerName"))
        .method("StopVerify", &TypedDevice::StopVerify)
        .method("DeleteFinger", &TypedDevice::DeleteFinger, in("id", "fingerName"))
        .method("DeleteAllFingers", &TypedDevice::DeleteAllFingers, in("id"))
        .method("ListFingers", &TypedDevice::ListFingers, in("id"), out("fingerNameList"))
        .method("RenameFinger", &TypedDevice::RenameFinger, in("id", "fingerName", "newName"))
        .signal(EnrollStatus)
        .signal(VerifyStatus)
        .member("stateLocker", &TypedDevice::stateLocker)
        .property(device::Name, &TypedDevice::Name)
        .property(device::Type, &TypedDevice::Type)
        .property(device::State, &TypedDevice::State)
        .property(device::Capability, &TypedDevice::Capability)
        .build();
  }

  // Succeeds for either flag, unlike Device::Claim. Only the signatures of these methods matter,
  // since the test compares introspection and never calls them.
  Err Claim(std::string, bool) { return {}; }
  Err Enroll(std::string, std::string) { return {}; }
  Err StopEnroll() { return {}; }
  Err Verify(std::string) { return {}; }
  Err StopVerify() { return {}; }
  Err DeleteFinger(std::string, std::string) { return {}; }
  Err DeleteAllFingers(std::string) { return {}; }
  std::pair<std::vector<std::string>, Err> ListFingers(std::string id) { return {{id + "-left"}, Err()}; }
  Err RenameFinger(std::string, std::string, std::string) { return {}; }

  std::shared_mutex stateLocker;
  std::string Name = "Norvanta ZV4471";
  int32_t Type = 2;
  std::atomic<int32_t> State{1};
  int32_t Capability = 0;
};

// Panel spells its members differently (level, mode, count), so these names are not hidden inside
// its Describe and need no namespace.
inline constexpr PropertyDecl<int32_t> Level{"Level"};
inline constexpr PropertyDecl<std::string> Mode{"Mode"};
// The type is the one Counter reports from GetType, not that of the shared_ptr member that holds
// it.
inline constexpr PropertyDecl<uint32_t> Count{"Count"};
// The bus name comes from here, not from the member, which is called QuietMu.
inline constexpr PropertyDecl<int32_t> Quiet{"Quiet"};

// Properties with their rules and locks given explicitly.
class Panel : public dbusutil::Exported<Panel> {
 public:
  std::string GetInterfaceName() override { return "com.example.Panel"; }
  // As a member of Panel, this function may form pointers to the private level, mode and
  // levelLock; code outside the class could not. Level is the one property given a lock, as the
  // fourth argument, and the dump in the test below shows the others with none.
  static dbusutil::TypeInfoOf<Panel> Describe() {
    return dbusutil::describe<Panel>("Panel")
        .method("Split", &Panel::Split, in("n"), out("half", "rest"))
        .method("Who", &Panel::Who, out("name"))
        .signal(Reset)
        .property(Level, &Panel::level, {Access::ReadWrite}, &Panel::levelLock)
        .property(Mode, &Panel::mode, {Access::ReadWrite, EmitRule::Invalidates})
        .member("levelLock", &Panel::levelLock)
        .property(Quiet, &Panel::QuietMu, {Access::ReadWrite, EmitRule::False})
        .property(Count, &Panel::count, {Access::ReadWrite})
        .build();
  }
  // Split(7) gives 3 and 1: one bus argument and two results, the counts that the describesMethod
  // checks rely on.
  std::tuple<int32_t, int32_t, Err> Split(int32_t n) { return {n / 2, n % 2, Err()}; }
  std::pair<std::string, Err> Who(dbus1::Sender who) { return {who, Err()}; }

  // These two accessors let the test see private state: the text that a bus write left in mode,
  // and the address of the lock that the dump must print for Level.
  const std::string& modeNow() const { return mode; }
  const std::shared_mutex* lockOfLevel() const { return &levelLock; }

  std::shared_mutex PropsMu;  // not registered: guards nothing in the typed form
  std::string Public = "p";   // public, not registered: not a property

 private:
  // Private members are properties when registered.
  int32_t level = 1;
  std::string mode = "auto";
  std::shared_mutex levelLock;

 public:
  int32_t QuietMu = 0;  // named like a lock of the member before it: a property all the same
  // A fresh Counter starts at 0, which is what the first Get of Count returns.
  std::shared_ptr<Counter> count = std::make_shared<Counter>();
};

// ---- what does not compile --------------------------------------------------------------

template <class... X>
concept emitsEnroll = requires(dbusutil::Service& s, dbusutil::Implementer* v, X&&... x) {
  // Never run: the concept is true when this call would compile and false when no overload takes
  // the arguments. Forwarding keeps each X as lvalue or rvalue, so the references in the checks
  // are tested as written.
  s.Emit(v, EnrollStatus, std::forward<X>(x)...);
};
static_assert(emitsEnroll<std::string, int32_t, std::string>);
// The literal "u" has type const char[2], counting its terminator, so this checks that a literal
// is accepted where a std::string is declared.
static_assert(emitsEnroll<const char (&)[2], int, const std::string&>);  // Emit(obj, EnrollStatus, "u", 3, msg)
static_assert(emitsEnroll<std::string&, int32_t&, std::string&&>);
// From here on the arguments are refused. Long, uint32_t, bool and double would all convert
// silently to int32_t in an ordinary call, so these lines hold the declaration to stricter
// matching than the language gives.
static_assert(!emitsEnroll<std::string, long, std::string>);
static_assert(!emitsEnroll<std::string, int64_t, std::string>);
static_assert(!emitsEnroll<std::string, uint32_t, std::string>);
static_assert(!emitsEnroll<std::string, bool, std::string>);
static_assert(!emitsEnroll<std::string, double, std::string>);
static_assert(!emitsEnroll<int32_t, int32_t, std::string>);
// The count must fit as well: too few, too many and none at all are refused.
static_assert(!emitsEnroll<std::string, int32_t>);
static_assert(!emitsEnroll<std::string, int32_t, std::string, std::string>);
static_assert(!emitsEnroll<>);

template <class Decl, class X>
concept emitsProperty = requires(dbusutil::Service& s, dbusutil::Implementer* v, const Decl& p, X&& x) {
  // The same technique for a property: the declaration fixes the type that the value must have.
  s.EmitPropertyChanged(v, p, std::forward<X>(x));
};
static_assert(emitsProperty<PropertyDecl<int32_t>, int>);
static_assert(emitsProperty<PropertyDecl<std::string>, const char*>);
static_assert(!emitsProperty<PropertyDecl<int32_t>, long>);
static_assert(!emitsProperty<PropertyDecl<int32_t>, std::string>);
// Equal width is not enough; a signed value is refused for an unsigned property.
static_assert(!emitsProperty<PropertyDecl<uint32_t>, int32_t>);

// Argument names counted against the method's bus arguments (Sender is not one) and results.
template <class F, class... Names>
concept describesMethod = requires(dbusutil::Describer<Panel>& d, F f, Names... n) { d.method("M", f, n...); };
using Split = decltype(&Panel::Split);
using Who = decltype(&Panel::Who);
// The number of names is part of the InNames and OutNames types, so a miscount is a compile error.
// Split needs exactly one in and two out.
static_assert(describesMethod<Split, InNames<1>, OutNames<2>>);
static_assert(!describesMethod<Split, InNames<2>, OutNames<2>>);
static_assert(!describesMethod<Split, InNames<0>, OutNames<2>>);
static_assert(!describesMethod<Split, InNames<1>, OutNames<1>>);
// Result names cannot be left out when the method has results.
static_assert(!describesMethod<Split, InNames<1>>);
// In names may be left out when there are no bus arguments to name, and InNames<0> on the next
// line says the same explicitly.
static_assert(describesMethod<Who, OutNames<1>>);
static_assert(describesMethod<Who, InNames<0>, OutNames<1>>);
static_assert(!describesMethod<Who, InNames<1>, OutNames<1>>);
static_assert(!describesMethod<Who, OutNames<2>>);

// A property's declared type is the member's (or its std::atomic's).
template <class Decl, class M>
concept registers = requires(dbusutil::Describer<Panel>& d, const Decl& p, M m) { d.property(p, m); };
static_assert(registers<PropertyDecl<int32_t>, int32_t Panel::*>);
// Panel has no such member; the concept needs only the pointer type, so any member type can be
// tried without adding one.
static_assert(registers<PropertyDecl<int32_t>, std::atomic<int32_t> Panel::*>);
static_assert(registers<PropertyDecl<uint32_t>, std::shared_ptr<Counter> Panel::*>);
static_assert(!registers<PropertyDecl<int64_t>, int32_t Panel::*>);
static_assert(!registers<PropertyDecl<std::string>, int32_t Panel::*>);
// The type inside the atomic is compared too, so an atomic does not hide a difference in sign.
static_assert(!registers<PropertyDecl<int32_t>, std::atomic<uint32_t> Panel::*>);

// ---- on the bus ---------------------------------------------------------------------------

// The typed form puts the same interface on the bus as the annotations did.
TEST_F(Framework, TypedFormSameIntrospection) {
  Device dev;
  TypedDevice typed;
  ASSERT_FALSE(srv->Export("/d", {&dev}));
  ASSERT_FALSE(srv->Export("/t", {&typed}));
  std::string expected = introspect("/d");
  std::string key = "com.example.Device";
  // Only the first occurrence is replaced, so the interface name must stand once in the text. Were
  // it absent, find would give npos and replace would throw std::out_of_range.
  expected.replace(expected.find(key), key.size(), "com.example.TypedDevice");
  EXPECT_EQ(introspect("/t"), expected);
}

TEST_F(Framework, TypedSignalsAndProperties) {
  TypedDevice dev;
  Panel panel;
  ASSERT_FALSE(srv->Export("/d", {&dev}));
  ASSERT_FALSE(srv->Export("/p", {&panel}));
  client->subscribe(dest);
  std::string msg = "m";
  EXPECT_FALSE(srv->Emit(&dev, EnrollStatus, "u1", 3, msg));
  EXPECT_FALSE(srv->Emit(&panel, Reset));
  // This compiles, because the declaration and arguments agree; whether the object registered the
  // signal is found out only at run time.
  EXPECT_EQ(srv->Emit(&panel, EnrollStatus, "u1", 3, msg).message(), "not found signal");  // not Panel's
  // The value announced is the argument, not the member: level stays 1, as the Get further down
  // shows.
  EXPECT_FALSE(srv->EmitPropertyChanged(&panel, Level, 4));
  EXPECT_FALSE(srv->EmitPropertyChanged(&panel, Mode, "x"));
  EXPECT_FALSE(srv->EmitPropertyChanged(&panel, Quiet, 4));  // emit:false, nothing sent
  // Two signals from Emit and two property changes; the refused signal and Quiet add none.
  ASSERT_TRUE(client->waitSignals(4));
  // Waits a little longer, so that a fifth signal sent by mistake would arrive and fail the
  // comparison.
  client->pump(100ms);
  std::vector<std::string> seen;
  for (const auto& s : client->signals) seen.push_back(s.member + " " + s.body.text());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "EnrollStatus ('u1', 3, 'm')",
                      "Reset ()",
                      "PropertiesChanged ('com.example.Panel', {'Level': <4>}, @as [])",
                      "PropertiesChanged ('com.example.Panel', @a{sv} {}, ['Mode'])",
                  }));

  // Registered properties only, private ones included, each with its own rules and lock.
  const std::string P = "com.example.Panel";
  EXPECT_EQ(get("/p", P, "Level").value.text(), "(<1>,)");
  EXPECT_TRUE(set("/p", P, "Mode", g_variant_new_string("manual")).ok());
  // The write went through the bus into a private member.
  EXPECT_EQ(panel.modeNow(), "manual");
  // The member's name is unknown on the bus; the same member is then written as "Quiet", the
  // declared name.
  EXPECT_EQ(set("/p", P, "QuietMu", g_variant_new_int32(1)).errorName,
            "org.freedesktop.DBus.Properties.Error.PropertyNotFound");
  EXPECT_TRUE(set("/p", P, "Quiet", g_variant_new_int32(2)).ok());
  EXPECT_EQ(panel.QuietMu, 2);
  EXPECT_EQ(get("/p", P, "Public").errorName, "org.freedesktop.DBus.Properties.Error.PropertyNotFound");
  EXPECT_EQ(get("/p", P, "PropsMu").errorName, "org.freedesktop.DBus.Properties.Error.PropertyNotFound");
  EXPECT_EQ(get("/p", P, "Count").value.text(), "(<uint32 0>,)");

  auto [text, err] = srv->DumpProperties(&panel);
  ASSERT_FALSE(err);
  // Builds the expected text of one property, with a null lock pointer for a property that has no
  // lock.
  auto block = [](const char* name, const void* mu, const char* sig, const char* access, const char* emit) {
    return fmt::format("property name: {}\nvalueMu: {}\nsignature: {}\naccess: {}\nemit: {}\n\n", name, fmt::ptr(mu),
                       sig, access, emit);
  };
  // The blocks come in order of name, not of registration, where Count is last.
  EXPECT_EQ(text, block("Count", nullptr, "u", "readwrite", "true") +
                      block("Level", panel.lockOfLevel(), "i", "readwrite", "true") +
                      block("Mode", nullptr, "s", "readwrite", "invalidates") +
                      block("Quiet", nullptr, "i", "readwrite", "false"));
}

}  // namespace
}  // namespace fwtest
