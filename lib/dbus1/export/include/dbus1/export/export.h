// Exporting C++ functions as bus methods.
//
// An exported function takes the call's arguments as its parameters and returns its reply
// values followed by its error (none: success). The result type says which:
//
//   Err                              no reply values
//   std::tuple<R1, ..., Err>         reply values R1, ...
//   std::pair<R, Err>                one reply value
//
// An error goes out as an error reply: a bus error (bus_error.h) under its name and with
// its body, any other error as "com.tarnex.DBus.Error.Unnamed" with its text.
//
// Any parameter type with a bridge (bridge.h) takes a value from the message body, in order.
// Two parameter types take none: a `Sender` receives the caller's unique bus name and a
// `Message` (by value) a copy of the whole incoming call.
//
//   auto m = MakeMethod([](Sender who, int32_t n) -> std::pair<std::string, Err> {...});
//   auto m = MakeMethod(obj, &Thing::Frob);      // obj: Thing* or std::shared_ptr<Thing>
//
// A type whose objects are exported with Conn::Export publishes its methods with a static
// member function (or a MethodsOf specialisation):
//
//   struct Thing {
//     Err Reset();
//     std::tuple<uint32_t, Err> Count(const std::string& what) const;
//     static dbus1::Methods<Thing> dbusMethods() {
//       return {{"Reset", &Thing::Reset}, {"Count", &Thing::Count}};
//     }
//   };
//
// Entries whose function is not exportable (its last result is not Err) are skipped.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "dbus1/export/default_handler.h"
#include "dbus1/export/handler.h"
#include "dbus1/wire/bridge.h"
#include "dbus1/wire/bus_error.h"
#include "dbus1/wire/message.h"

namespace dbus1 {

// The caller's unique bus name, as an exported function's parameter.
struct Sender : std::string {
  using std::string::string;
  Sender() = default;
  explicit Sender(std::string s) : std::string(std::move(s)) {}
};

namespace types {
const Type* sender();   // declared text type "dbus.Sender"
const Type* message();  // declared record "dbus.Message": Type, Flags, Headers, Body, Serial
}  // namespace types

template <>
struct Traits<Sender> {
  static const Type* type() { return types::sender(); }
  static Value to(const Sender& x) { return Value(type(), std::string(x)); }
  static void from(const Value& v, Sender& x) { static_cast<std::string&>(x) = v.str(); }
};

// A message as a value, so that a Message parameter travels in an argument list.
template <>
struct Traits<Message> {
  static const Type* type() { return types::message(); }
  static Value to(const Message& m);
  static void from(const Value& v, Message& m);
};

// ---- the selection rule ------------------------------------------------------------------

// Whether R is the result type of an exportable function.
template <class R>
struct isBusResult : std::false_type {};
template <>
struct isBusResult<Err> : std::true_type {};
template <class... R>
  requires(sizeof...(R) > 0)
struct isBusResult<std::tuple<R...>> : std::is_same<std::tuple_element_t<sizeof...(R) - 1, std::tuple<R...>>, Err> {};
template <class A>
struct isBusResult<std::pair<A, Err>> : std::true_type {};

// The signature of a callable: free functions, function pointers, member function pointers,
// lambdas and other objects with one (non-template) call operator, std::function.
template <class F, class = void>
struct callableTraits {
  static constexpr bool callable = false;
};

// Whether F is a function with the exportable result shape.
template <class F>
inline constexpr bool isExportable = [] {
  using C = callableTraits<std::decay_t<F>>;
  if constexpr (C::callable)
    return isBusResult<typename C::result>::value;
  else
    return false;
}();

// ---- making methods -----------------------------------------------------------------------

// The Method of an exportable callable (a compile error for any other).
template <class F>
std::shared_ptr<Method> MakeMethod(F fn);
// The Method of a member function bound to an object (kept alive when shared).
template <class T, class F>
std::shared_ptr<Method> MakeMethod(T* obj, F member);
template <class T, class F>
std::shared_ptr<Method> MakeMethod(std::shared_ptr<T> obj, F member);

// A value in a method table: any value at all. An exportable function (or a ready Method)
// becomes a Method; anything else is kept as nothing, and the table's export skips it.
class FuncValue {
 public:
  FuncValue() = default;
  template <class V>
    requires(!std::is_same_v<std::decay_t<V>, FuncValue>)
  FuncValue(V v);  // NOLINT: implicit, so tables read naturally
  // The method, or null when the value is not an exportable function.
  const std::shared_ptr<Method>& method() const { return method_; }

 private:
  std::shared_ptr<Method> method_;
};

// Member name -> function value.
using MethodTable = std::map<std::string, FuncValue>;
// Program method name -> bus member name.
using NameMap = std::map<std::string, std::string>;

// One published method of T: a name and a member function.
template <class T>
class MemberMethod {
 public:
  template <class F>
    requires std::is_member_function_pointer_v<F>
  MemberMethod(std::string name, F fn);
  const std::string& name() const { return name_; }
  // The method bound to `obj`; null when the member function is not exportable.
  std::shared_ptr<Method> bind(std::shared_ptr<T> obj) const { return bind_ ? bind_(std::move(obj)) : nullptr; }

 private:
  std::string name_;
  std::function<std::shared_ptr<Method>(std::shared_ptr<T>)> bind_;
};
template <class T>
using Methods = std::vector<MemberMethod<T>>;

// Where Export finds the methods of a T: T::dbusMethods() unless specialised.
template <class T>
struct MethodsOf {
  static Methods<T> get() { return T::dbusMethods(); }
};

// What the Export forms of Conn take as the object: a pointer (not owned: keep the object
// alive while it is exported), a std::shared_ptr (kept alive by its methods) or nullptr.
template <class V>
struct isSharedPtr : std::false_type {};
template <class T>
struct isSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class V>
concept ObjectRef = std::is_null_pointer_v<V> || std::is_pointer_v<V> || isSharedPtr<V>::value;

namespace exportdetail {
template <class T>
MethodMap methodsOfObject(std::shared_ptr<T> obj, const NameMap& mapping);
}
// The exportable methods of the object under their bus names (renamed by `mapping`);
// nothing at all for a null object.
template <ObjectRef V>
std::optional<MethodMap> objectMethods(const V& v, const NameMap& mapping);

}  // namespace dbus1

#include "dbus1/export/detail/export_impl.h"
