// The description an exported type gives of itself, and the builder that makes it.
//
//   const dbusutil::TypeInfo* Demo::GetTypeInfo() const {
//     static const dbusutil::TypeInfo info =
//         dbusutil::describe<Demo>("Demo")
//             .method("Claim", &Demo::Claim)
//             .method("ListFingers", &Demo::ListFingers)
//             .methods({{"Claim", R"(in:"id,cliamed")"}, {"ListFingers", R"(in:"id" out:"fingerNameList")"}})
//             .signal("EnrollStatus", {dbusutil::arg<std::string>("id"), dbusutil::arg<int32_t>("code"),
//                                      dbusutil::arg<std::string>("msg")})
//             .member("stateLocker", &Demo::stateLocker)  // not public
//             .field("Name", &Demo::Name)                 // public: a property candidate
//             .field("State", &Demo::State)               // std::atomic<int32_t> works too
//             .build();
//     return &info;
//   }
//
// Methods take their bus arguments (and any dbus1::Sender or dbus1::Message parameter, filled
// at call time) and return dbus1::Err, std::pair<R, Err> or std::tuple<R..., Err>; an error
// goes out under its bus name when it is a bus error, else as com.tarnex.DBus.Error.Unnamed
// with its text (errors.h).
// Data members are listed in declaration order: `field` for public ones, `member` for the
// others; annotations use the key:"value" form (prop:"access:rw,emit:invalidates").
#pragma once

#include <atomic>
#include <bit>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "dbus1/base/err.h"
#include "dbus1/export/export.h"
#include "dbus1/wire/bridge.h"
#include "dbusutil/decl.h"
#include "dbusutil/implementer.h"
#include "dbusutil/inject.h"

namespace dbusutil {

// One exportable method.
struct MethodInfo {
  std::string name;
  std::vector<const dbus1::Type*> params;   // every parameter, in order
  std::vector<bool> injected;               // per parameter: filled at call time, not a bus argument
  std::vector<const dbus1::Type*> results;  // the reply values, without the final error
  // The bus method of this method of `obj`.
  std::function<std::shared_ptr<dbus1::Method>(Implementer& obj)> bind;
};

enum class MemberKind {
  Value,            // a value with a bus type, read and written through `get` and `set`
  Lock,             // a std::shared_mutex
  PropertyValue,    // a std::shared_ptr to a Property
  PropertyAddress,  // a member whose address is a Property
  Other,            // anything else
};

// One data member.
struct MemberInfo {
  std::string name;
  std::ptrdiff_t offset = -1;  // its place in the object (declaration order), or -1 when unknown
  bool isPublic = true;
  std::string tag;
  MemberKind kind = MemberKind::Other;
  const dbus1::Type* type = nullptr;                           // Value; a declared custom property's V
  std::function<dbus1::Value(Implementer&)> get;               // Value
  std::function<void(Implementer&, const dbus1::Value&)> set;  // Value
  std::function<std::shared_mutex*(Implementer&)> lock;        // Lock
  std::function<Property*(Implementer&)> property;             // PropertyValue (null when unset), PropertyAddress
  // Registered with `property` (the typed form): a property whatever its access and name,
  // with its rules in `tag` and guarded by `guard` only (null: no lock).
  bool declared = false;
  std::function<std::shared_mutex*(Implementer&)> guard;
};

struct SignalArgInfo {
  std::string name;
  const dbus1::Type* type = nullptr;
};
struct SignalInfo {
  std::string name;
  std::vector<SignalArgInfo> args;
};
// A signal argument of type T.
template <class T>
SignalArgInfo arg(std::string name) {
  return {std::move(name), dbus1::typeOf<T>()};
}

struct TypeInfo {
  std::string name;                 // the type's name, as fatal messages show it
  // Whether an object is of the described type (or derived from it): the methods and
  // members of the description are reached through a cast to that type.
  std::function<bool(const Implementer&)> isInstance;
  std::vector<MethodInfo> methods;  // in the order described
  // The `methods` member: per method name its annotation text.
  bool hasMethodsMember = false;
  std::vector<std::pair<std::string, std::string>> methodAnnotations;
  // The `signals` member: the declared signals in declaration order.
  bool hasSignalsMember = false;
  std::vector<SignalInfo> signals;
  std::vector<MemberInfo> members;  // in declaration order
};

// The description of T: only describe<T>(...)...build() makes one. It is a TypeInfo.
template <class T>
class Describer;
template <class T>
struct TypeInfoOf : TypeInfo {
 private:
  friend class Describer<T>;
  explicit TypeInfoOf(TypeInfo info) : TypeInfo(std::move(info)) {}
};

namespace detail {

// The reply value types of a method's result (Err, std::pair<R, Err> or
// std::tuple<R..., Err>).
template <class R>
struct resultTypes {
  static_assert(sizeof(R) == 0, "an exported method returns Err, std::pair<R, Err> or std::tuple<R..., Err>");
};
template <>
struct resultTypes<dbus1::Err> {
  static std::vector<const dbus1::Type*> get() { return {}; }
};
template <class V>
struct resultTypes<std::pair<V, dbus1::Err>> {
  static std::vector<const dbus1::Type*> get() { return {dbus1::typeOf<V>()}; }
};
template <class... X>
struct resultTypes<std::tuple<X...>> {
  using Tup = std::tuple<X...>;
  static constexpr size_t n = sizeof...(X);
  static_assert(n >= 1 && std::is_same_v<std::tuple_element_t<n - 1, Tup>, dbus1::Err>,
                "the last result of an exported method is Err");
  static std::vector<const dbus1::Type*> get() {
    return [&]<size_t... I>(std::index_sequence<I...>) {
      return std::vector<const dbus1::Type*>{dbus1::typeOf<std::tuple_element_t<I, Tup>>()...};
    }(std::make_index_sequence<n - 1>{});
  }
};

template <class Tup>
struct decayedTuple;
template <class... P>
struct decayedTuple<std::tuple<P...>> {
  using type = std::tuple<std::decay_t<P>...>;
};

template <class T, class F>
MethodInfo makeMethod(std::string name, F pm) {
  using Fn = dbus1::callableTraits<F>;
  static_assert(std::is_member_function_pointer_v<F>, "a method is a member function");
  static_assert(std::is_base_of_v<typename Fn::object, T>, "a method of another type");
  using R = typename Fn::result;
  using Args = typename decayedTuple<typename Fn::params>::type;
  constexpr size_t N = std::tuple_size_v<Args>;
  MethodInfo m;
  m.name = std::move(name);
  [&]<size_t... I>(std::index_sequence<I...>) {
    (m.params.push_back(dbus1::typeOf<std::tuple_element_t<I, Args>>()), ...);
    (m.injected.push_back(isInjected<std::tuple_element_t<I, Args>>), ...);
  }(std::make_index_sequence<N>{});
  m.results = resultTypes<R>::get();
  m.bind = [pm](Implementer& obj) { return dbus1::MakeMethod(static_cast<T*>(&obj), pm); };
  return m;
}

template <class M>
concept Bridged = requires {
  { dbus1::Traits<M>::type() } -> std::convertible_to<const dbus1::Type*>;
};

// A std::shared_ptr to a Property.
template <class M>
inline constexpr bool isPropertyPtr = false;
template <class P>
inline constexpr bool isPropertyPtr<std::shared_ptr<P>> = std::is_base_of_v<Property, P>;

// A std::atomic of a type with a bus type.
template <class M>
struct atomicOf {
  static constexpr bool value = false;
};
template <class X>
  requires Bridged<X>
struct atomicOf<std::atomic<X>> {
  static constexpr bool value = true;
  using elem = X;
};

// Where the member is in a T: a data member pointer is its offset (the Itanium C++ ABI).
template <class T, class M>
std::ptrdiff_t memberOffset(M T::*pm) {
  static_assert(sizeof(pm) == sizeof(std::ptrdiff_t), "a data member pointer is an offset");
  return std::bit_cast<std::ptrdiff_t>(pm);
}

template <class T, class C, class M>
MemberInfo makeMember(std::string name, M C::*pm, std::string tag, bool isPublic) {
  static_assert(std::is_base_of_v<C, T>, "a member of another type");
  MemberInfo mi;
  mi.name = std::move(name);
  mi.offset = memberOffset(static_cast<M T::*>(pm));
  mi.tag = std::move(tag);
  mi.isPublic = isPublic;
  auto self = [pm](Implementer& obj) -> M& { return static_cast<T&>(obj).*pm; };
  if constexpr (std::is_same_v<M, std::shared_mutex>) {
    mi.kind = MemberKind::Lock;
    mi.lock = [self](Implementer& obj) { return &self(obj); };
  } else if constexpr (std::is_base_of_v<Property, M>) {
    mi.kind = MemberKind::PropertyAddress;
    mi.property = [self](Implementer& obj) -> Property* { return &self(obj); };
  } else if constexpr (isPropertyPtr<M>) {
    mi.kind = MemberKind::PropertyValue;
    mi.property = [self](Implementer& obj) -> Property* { return self(obj).get(); };
  } else if constexpr (atomicOf<M>::value) {
    using X = typename atomicOf<M>::elem;
    mi.kind = MemberKind::Value;
    mi.type = dbus1::typeOf<X>();
    mi.get = [self](Implementer& obj) { return dbus1::toValue(self(obj).load()); };
    mi.set = [self](Implementer& obj, const dbus1::Value& v) {
      X x{};
      dbus1::fromValue(v, x);
      self(obj).store(x);
    };
  } else if constexpr (Bridged<M>) {
    mi.kind = MemberKind::Value;
    mi.type = dbus1::typeOf<M>();
    mi.get = [self](Implementer& obj) { return dbus1::toValue(self(obj)); };
    mi.set = [self](Implementer& obj, const dbus1::Value& v) { dbus1::fromValue(v, self(obj)); };
  } else {
    mi.kind = MemberKind::Other;
  }
  return mi;
}

// The number of reply values of a method's bus result (without the final error).
template <class R>
struct resultCount;
template <>
struct resultCount<dbus1::Err> : std::integral_constant<std::size_t, 0> {};
template <class V>
struct resultCount<std::pair<V, dbus1::Err>> : std::integral_constant<std::size_t, 1> {};
template <class... X>
struct resultCount<std::tuple<X...>> : std::integral_constant<std::size_t, sizeof...(X) - 1> {};

// The bus arguments of a method (its parameters that are not filled at call time) and its
// reply values.
template <class F>
struct arity {
  using Args = typename decayedTuple<typename dbus1::callableTraits<F>::params>::type;
  static constexpr std::size_t in = []<std::size_t... I>(std::index_sequence<I...>) {
    return ((isInjected<std::tuple_element_t<I, Args>> ? 0 : 1) + ... + 0);
  }(std::make_index_sequence<std::tuple_size_v<Args>>{});
  static constexpr std::size_t out =
      resultCount<typename dbus1::callableTraits<F>::result>::value;
};

// The annotation text of the typed forms: in:"a,b" out:"c", prop:"access:rw,emit:true".
template <std::size_t I, std::size_t O>
std::string methodTag(const InNames<I>& in, const OutNames<O>& out) {
  auto join = [](const auto& names) {
    std::string s;
    for (std::string_view n : names) {
      if (!s.empty()) s += ',';
      s += n;
    }
    return s;
  };
  return "in:\"" + join(in.names) + "\" out:\"" + join(out.names) + "\"";
}
std::string propTag(const PropertyRules& rules);

// A member that holds a property's value of type V.
template <class M, class V>
concept holdsValue = std::same_as<M, V> || std::same_as<M, std::atomic<V>> || std::is_base_of_v<Property, M> ||
                     isPropertyPtr<M>;

// Misuse found while building a description ends the program.
TypeInfo finishTypeInfo(TypeInfo info);

}  // namespace detail

template <class T>
class Describer {
  static_assert(std::is_base_of_v<Implementer, T>, "an exported type is an Implementer");

 public:
  explicit Describer(std::string typeName) {
    info_.name = std::move(typeName);
    info_.isInstance = [](const Implementer& obj) { return dynamic_cast<const T*>(&obj) != nullptr; };
  }

  // An exportable method; `annotation` (optional) is its entry of the `methods` member.
  template <class F>
  Describer& method(std::string name, F pm, std::string annotation = {}) {
    if (!annotation.empty()) methods({{name, std::move(annotation)}});
    info_.methods.push_back(detail::makeMethod<T>(std::move(name), pm));
    return *this;
  }
  // Entries of the `methods` member: method name and annotation text (in:"a,b" out:"c").
  Describer& methods(std::vector<std::pair<std::string, std::string>> annotations) {
    info_.hasMethodsMember = true;
    for (auto& a : annotations) info_.methodAnnotations.push_back(std::move(a));
    return *this;
  }
  // The typed form: the names of the bus arguments and of the results, as many as the
  // method has (another count does not compile).
  template <class F, std::size_t I, std::size_t O = 0>
    requires(detail::arity<F>::in == I && detail::arity<F>::out == O)
  Describer& method(std::string name, F pm, InNames<I> in, OutNames<O> out = {}) {
    return method(std::move(name), pm, detail::methodTag(in, out));
  }
  template <class F, std::size_t O>
    requires(detail::arity<F>::in == 0 && detail::arity<F>::out == O)
  Describer& method(std::string name, F pm, OutNames<O> out) {
    return method(std::move(name), pm, detail::methodTag(InNames<0>{}, out));
  }
  // A signal declared with its types (decl.h); emit it with the same declaration.
  template <class... A>
  Describer& signal(const SignalDecl<A...>& decl) {
    std::vector<SignalArgInfo> args;
    std::size_t i = 0;
    (args.push_back({std::string(decl.args[i++]), dbus1::typeOf<A>()}), ...);
    return signal(std::string(decl.name), std::move(args));
  }
  // A property registered explicitly (the typed form): the member `pm` holds its value (or
  // is, or points to, a Property), with these rules and guarded by `lock` if given. It is a
  // property whether public or not; no lock is taken but the one given. Listed in
  // declaration order among the members, as `field` and `member`.
  template <class V, class C, class M>
    requires detail::holdsValue<M, V>
  Describer& property(const PropertyDecl<V>& decl, M C::*pm, PropertyRules rules = {}) {
    MemberInfo mi = detail::makeMember<T>(std::string(decl.name), pm, detail::propTag(rules), true);
    mi.declared = true;
    // A custom property reports its type itself: checked against V when the first object is exported.
    if (mi.kind != MemberKind::Value) mi.type = dbus1::typeOf<V>();
    info_.members.push_back(std::move(mi));
    return *this;
  }
  template <class V, class C, class M, class L>
    requires detail::holdsValue<M, V>
  Describer& property(const PropertyDecl<V>& decl, M C::*pm, PropertyRules rules, std::shared_mutex L::*lock) {
    static_assert(std::is_base_of_v<L, T>, "a lock of another type");
    property(decl, pm, rules);
    info_.members.back().guard = [lock](Implementer& obj) { return &(static_cast<T&>(obj).*lock); };
    return *this;
  }
  // A declared signal with its arguments in order.
  Describer& signal(std::string name, std::vector<SignalArgInfo> args) {
    info_.hasSignalsMember = true;
    info_.signals.push_back({std::move(name), std::move(args)});
    return *this;
  }
  // The signals declared by a record type (DBUS1_RECORD) whose record-typed fields are the
  // signals, each with its fields as the arguments. Fields of other types are ignored.
  template <class R>
  Describer& signals() {
    info_.hasSignalsMember = true;
    for (const dbus1::Field& f : dbus1::typeOf<R>()->fields()) {
      if (f.type->kind() != dbus1::Kind::Struct) continue;
      SignalInfo s{f.name, {}};
      for (const dbus1::Field& a : f.type->fields()) s.args.push_back({a.name, a.type});
      info_.signals.push_back(std::move(s));
    }
    return *this;
  }
  // A public data member.
  template <class C, class M>
  Describer& field(std::string name, M C::*pm, std::string tag = {}) {
    info_.members.push_back(detail::makeMember<T>(std::move(name), pm, std::move(tag), true));
    return *this;
  }
  // A data member that is not public (it is never a property, but its name and, for a
  // std::shared_mutex, its lock count).
  template <class C, class M>
  Describer& member(std::string name, M C::*pm, std::string tag = {}) {
    info_.members.push_back(detail::makeMember<T>(std::move(name), pm, std::move(tag), false));
    return *this;
  }
  Describer& member(std::string name) {
    MemberInfo mi;
    mi.name = std::move(name);
    mi.isPublic = false;
    info_.members.push_back(std::move(mi));
    return *this;
  }

  TypeInfoOf<T> build() { return TypeInfoOf<T>(detail::finishTypeInfo(std::move(info_))); }

 private:
  TypeInfo info_;
};

template <class T>
Describer<T> describe(std::string typeName) {
  return Describer<T>(std::move(typeName));
}

// A type that describes itself: a static Describe() returning describe<T>(...)...build().
template <class T>
concept DescribesItself = requires {
  { T::Describe() } -> std::same_as<TypeInfoOf<T>>;
};

// The base of an exported type that ties its description to it: GetTypeInfo is T's own
// Describe(), built once, so another type's description does not compile.
//
//   class Demo : public dbusutil::Exported<Demo> {
//    public:
//     static dbusutil::TypeInfoOf<Demo> Describe() { return dbusutil::describe<Demo>("Demo")...build(); }
//   };
template <class T>
class Exported : public Implementer {
 public:
  const TypeInfo* GetTypeInfo() const final {
    static_assert(std::is_base_of_v<Exported<T>, T>, "T derives from Exported<T>");
    static_assert(DescribesItself<T>, "T::Describe() returns describe<T>(...)...build()");
    // Never destroyed: calls may still be dispatched while the process exits.
    static const TypeInfoOf<T>* const info = new TypeInfoOf<T>(T::Describe());
    return info;
  }
};

}  // namespace dbusutil
