// One declaration of a bus interface, bound to the C++ type that implements it.
//
//   class Greeter {                        // what a server implements
//    public:
//     virtual ~Greeter() = default;
//     virtual std::pair<std::string, dbus1::Err> Greet(std::string name) = 0;
//     virtual uint32_t Count() const = 0;
//   };
//   struct GreeterIface : dbus1::iface::Declare<GreeterIface, Greeter> {
//     static constexpr std::string_view Name = "com.example.Greeter";
//     static constexpr auto Greet = method("Greet", &Greeter::Greet, in("name"), out("greeting"));
//     static constexpr auto Greeted = signal<std::string>("Greeted", args("who"));
//     static constexpr auto Count = property<Emits::True>("Count", &Greeter::Count);
//     static constexpr auto Rude = error("com.example.Greeter.Error.Rude");
//     static constexpr auto Members = members(Greet, Greeted, Count, Rude);
//   };
//
// Everything is checked when it is compiled: member, interface and error names follow the
// bus's rules, every argument has a name and there are as many names as the member
// function has bus arguments and results, and the bus types are those of the member
// functions. A method returns dbus1::Err (no results), std::pair<V, Err> (one) or
// std::tuple<V..., Err> (several); a first parameter of type dbus1::Sender is
// the caller's unique name and no bus argument. A property has a getter returning V or
// std::pair<V, Err>, and a setter taking V and returning Err; its change rule is the
// EmitsChangedSignal annotation (true, invalidates, const, false).
//
// server.h serves a declaration, proxy.h calls it, introspection.h describes it.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "dbus1/base/err.h"
#include "dbus1/export/export.h"
#include "dbus1/wire/bridge.h"

namespace dbus1::iface {

enum class Access { Read, Write, ReadWrite };
// org.freedesktop.DBus.Property.EmitsChangedSignal.
enum class Emits { True, Invalidates, Const, False };

namespace detail {

consteval bool isNameChar(char c, bool first) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (!first && c >= '0' && c <= '9');
}
// A member name: [A-Za-z_][A-Za-z0-9_]*, at most 255 bytes.
consteval bool isMemberName(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!isNameChar(s[i], i == 0)) return false;
  return true;
}
// An interface or error name: two or more member names joined by dots.
consteval bool isDottedName(std::string_view s) {
  if (s.size() > 255) return false;
  std::size_t parts = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      if (!isMemberName(s.substr(start, i - start))) return false;
      ++parts;
      start = i + 1;
    }
  }
  return parts >= 2;
}
// Reached only in a constant evaluation that must fail: the message is the compiler's.
inline void declarationFault(const char*) {}

template <std::size_t N>
consteval std::array<std::string_view, N> checkedNames(std::array<std::string_view, N> names) {
  for (std::string_view n : names)
    if (n.empty()) declarationFault("an argument has no name");
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = i + 1; j < N; ++j)
      if (names[i] == names[j]) declarationFault("two arguments have the same name");
  return names;
}

}  // namespace detail

// Argument names: in(...) for a method's arguments, out(...) for its results, args(...) for
// a signal's. Each must be given and differ from the others.
template <std::size_t N>
struct In {
  std::array<std::string_view, N> names;
};
template <std::size_t N>
struct Out {
  std::array<std::string_view, N> names;
};
template <std::size_t N>
struct Args {
  std::array<std::string_view, N> names;
};
template <class... S>
consteval In<sizeof...(S)> in(const S&... names) {
  return {detail::checkedNames<sizeof...(S)>({std::string_view(names)...})};
}
template <class... S>
consteval Out<sizeof...(S)> out(const S&... names) {
  return {detail::checkedNames<sizeof...(S)>({std::string_view(names)...})};
}
template <class... S>
consteval Args<sizeof...(S)> args(const S&... names) {
  return {detail::checkedNames<sizeof...(S)>({std::string_view(names)...})};
}

// ---- what a member function says ----------------------------------------------------------

namespace detail {

template <class... T>
struct TypeList {};

// The results of a method: Err, std::pair<V, Err> or std::tuple<V..., Err>.
template <class R>
struct results {
  static constexpr bool valid = false;
};
template <>
struct results<Err> {
  static constexpr bool valid = true;
  using types = TypeList<>;
};
template <class V>
struct results<std::pair<V, Err>> {
  static constexpr bool valid = true;
  using types = TypeList<V>;
};
template <class... X>
  requires(sizeof...(X) >= 2 && std::is_same_v<std::tuple_element_t<sizeof...(X) - 1, std::tuple<X...>>, Err>)
struct results<std::tuple<X...>> {
  static constexpr bool valid = true;
  using types = decltype([]<std::size_t... I>(std::index_sequence<I...>) {
    return TypeList<std::tuple_element_t<I, std::tuple<X...>>...>{};
  }(std::make_index_sequence<sizeof...(X) - 1>{}));
};
// What a call returns for results V...: the same shapes.
template <class... V>
struct resultFor {
  using type = std::tuple<V..., Err>;
};
template <>
struct resultFor<> {
  using type = Err;
};
template <class V>
struct resultFor<V> {
  using type = std::pair<V, Err>;
};

template <class P>
inline constexpr bool isSender = std::is_same_v<std::remove_cvref_t<P>, Sender>;

template <class C, bool Const, class R, class... P>
struct fnShape {
  using object = C;
  using result = R;
  static constexpr bool isConst = Const;
  static constexpr bool takesSender = [] {
    if constexpr (sizeof...(P) == 0)
      return false;
    else
      return isSender<std::tuple_element_t<0, std::tuple<P...>>>;
  }();
  using params = std::tuple<std::remove_cvref_t<P>...>;
};
template <class F>
struct memberFn {
  static constexpr bool valid = false;
};
template <class C, class R, class... P>
struct memberFn<R (C::*)(P...)> : fnShape<C, false, R, P...> {
  static constexpr bool valid = true;
};
template <class C, class R, class... P>
struct memberFn<R (C::*)(P...) const> : fnShape<C, true, R, P...> {
  static constexpr bool valid = true;
};
template <class C, class R, class... P>
struct memberFn<R (C::*)(P...) noexcept> : fnShape<C, false, R, P...> {
  static constexpr bool valid = true;
};
template <class C, class R, class... P>
struct memberFn<R (C::*)(P...) const noexcept> : fnShape<C, true, R, P...> {
  static constexpr bool valid = true;
};

// The bus arguments of a method: its parameters without a leading Sender.
template <class Tuple, bool DropFirst>
struct busParams;
template <class... P>
struct busParams<std::tuple<P...>, false> {
  using type = TypeList<P...>;
};
template <class P0, class... P>
struct busParams<std::tuple<P0, P...>, true> {
  using type = TypeList<P...>;
};

template <class L>
struct listSize;
template <class... T>
struct listSize<TypeList<T...>> : std::integral_constant<std::size_t, sizeof...(T)> {};

// Every type has a bus signature (a type without one does not compile).
template <class T>
concept Bridged = requires {
  { Traits<std::remove_cv_t<T>>::type() };
};

}  // namespace detail

// ---- the members of a declaration ---------------------------------------------------------

// A method of interface D, implemented by member function F.
template <class D, class F, class InL, class OutL>
struct MethodDecl;
template <class D, class F, class... I, class... O>
struct MethodDecl<D, F, detail::TypeList<I...>, detail::TypeList<O...>> {
  using Decl = D;
  using Result = typename detail::resultFor<O...>::type;
  using Params = detail::TypeList<I...>;
  std::string_view name;
  F fn;
  std::array<std::string_view, sizeof...(I)> in;
  std::array<std::string_view, sizeof...(O)> out;
};

// A signal of interface D with arguments A...
template <class D, class... A>
struct SignalDecl {
  using Decl = D;
  std::string_view name;
  std::array<std::string_view, sizeof...(A)> args;
};

// A property of interface D of type V with change rule E; G and S are the getter and the
// setter member functions (std::nullptr_t when there is none).
template <class D, class V, Emits E, class G, class S>
struct PropertyDecl {
  using Decl = D;
  using Value = V;
  static constexpr Emits emits = E;
  static constexpr Access access = std::is_null_pointer_v<S>   ? Access::Read
                                   : std::is_null_pointer_v<G> ? Access::Write
                                                               : Access::ReadWrite;
  std::string_view name;
  G get;
  S set;
};

// An error name of the interface. Make gives an error that goes out under the name; Is
// tells whether an error (a call's, say) is one of these.
struct ErrorDecl {
  std::string_view name;
  [[nodiscard]] Err Make(std::string text) const;
  bool Is(const Err& err) const;
};

namespace detail {

template <class G>
struct getterValue;
template <class V>
struct getterValue<std::pair<V, Err>> {
  using type = V;
};
template <class V>
struct getterValue {
  using type = V;
};
template <class G>
using getterOf = typename getterValue<typename memberFn<G>::result>::type;
template <class S>
using setterOf = std::tuple_element_t<0, typename memberFn<S>::params>;

template <class G, class T>
concept Getter = memberFn<G>::valid && std::is_base_of_v<typename memberFn<G>::object, T> &&
                 memberFn<G>::isConst && std::tuple_size_v<typename memberFn<G>::params> == 0 &&
                 Bridged<getterOf<G>>;
template <class S, class T>
concept Setter = memberFn<S>::valid && std::is_base_of_v<typename memberFn<S>::object, T> &&
                 std::tuple_size_v<typename memberFn<S>::params> == 1 &&
                 std::is_same_v<typename memberFn<S>::result, Err> && Bridged<setterOf<S>>;

template <class F, class T>
concept MethodFn = memberFn<F>::valid && std::is_base_of_v<typename memberFn<F>::object, T> &&
                   results<typename memberFn<F>::result>::valid;
template <class F>
using inOf = typename busParams<typename memberFn<F>::params, memberFn<F>::takesSender>::type;
template <class F>
using outOf = typename results<typename memberFn<F>::result>::types;

// The bus value of an argument `x` given for a declared `A` (dbusutil::detail::passesAs
// says which are accepted): taken as it is when it is an A (an owned descriptor is not
// copied), else made an A first.
template <class A, class X>
Value argValue(X&& x) {
  if constexpr (std::is_same_v<std::remove_cvref_t<X>, A>)
    return toValue<A>(x);
  else
    return toValue(A(std::forward<X>(x)));
}

}  // namespace detail

// The base of a declaration D of an interface implemented by T: the makers of its members.
template <class D, class T>
struct Declare {
  using Type = T;

  template <class F, std::size_t NI = 0, std::size_t NO = 0>
    requires detail::MethodFn<F, T> && (detail::listSize<detail::inOf<F>>::value == NI) &&
             (detail::listSize<detail::outOf<F>>::value == NO)
  static consteval MethodDecl<D, F, detail::inOf<F>, detail::outOf<F>> method(std::string_view name, F fn,
                                                                              In<NI> i = {}, Out<NO> o = {}) {
    if (!detail::isMemberName(name)) detail::declarationFault("not a member name");
    return {name, fn, i.names, o.names};
  }
  template <class F, std::size_t NO>
    requires detail::MethodFn<F, T> && (detail::listSize<detail::inOf<F>>::value == 0) &&
             (detail::listSize<detail::outOf<F>>::value == NO)
  static consteval MethodDecl<D, F, detail::inOf<F>, detail::outOf<F>> method(std::string_view name, F fn, Out<NO> o) {
    return method(name, fn, In<0>{}, o);
  }

  template <class... A>
    requires(detail::Bridged<A> && ...)
  static consteval SignalDecl<D, A...> signal(std::string_view name, Args<sizeof...(A)> a = {}) {
    if (!detail::isMemberName(name)) detail::declarationFault("not a member name");
    return {name, a.names};
  }

  template <Emits E = Emits::True, class G>
    requires detail::Getter<G, T>
  static consteval PropertyDecl<D, detail::getterOf<G>, E, G, std::nullptr_t> property(std::string_view name, G get) {
    if (!detail::isMemberName(name)) detail::declarationFault("not a member name");
    return {name, get, nullptr};
  }
  template <Emits E = Emits::True, class G, class S>
    requires detail::Getter<G, T> && detail::Setter<S, T> && std::is_same_v<detail::getterOf<G>, detail::setterOf<S>>
  static consteval PropertyDecl<D, detail::getterOf<G>, E, G, S> property(std::string_view name, G get, S set) {
    if (!detail::isMemberName(name)) detail::declarationFault("not a member name");
    return {name, get, set};
  }
  template <Emits E = Emits::True, class S>
    requires detail::Setter<S, T>
  static consteval PropertyDecl<D, detail::setterOf<S>, E, std::nullptr_t, S> writeOnly(std::string_view name, S set) {
    if (!detail::isMemberName(name)) detail::declarationFault("not a member name");
    return {name, nullptr, set};
  }

  static consteval ErrorDecl error(std::string_view name) {
    if (!detail::isDottedName(name)) detail::declarationFault("not an error name");
    return {name};
  }

  // The members in the order they are described; no two of one kind with one name.
  template <class... M>
  static consteval std::tuple<M...> members(const M&... m) {
    std::array<std::pair<int, std::string_view>, sizeof...(M)> names{{{kindOf<M>(), m.name}...}};
    for (std::size_t i = 0; i < names.size(); ++i)
      for (std::size_t j = i + 1; j < names.size(); ++j)
        if (names[i] == names[j]) detail::declarationFault("two members of one kind have the same name");
    return {m...};
  }

 private:
  template <class M>
  static constexpr int kindOf() {
    if constexpr (std::is_same_v<M, ErrorDecl>) return 3;
    else if constexpr (requires { M::emits; }) return 2;
    else if constexpr (requires { std::declval<M>().args; }) return 1;
    else return 0;
  }
};

// A declaration: a type with Name, Type and Members made by Declare.
template <class D>
concept Declaration = requires {
  { D::Name } -> std::convertible_to<std::string_view>;
  typename D::Type;
  D::Members;
};

// Whether M is a member of D's Members (by type; members of one kind and shape share a
// type, so this is what the compiler can check).
template <class D, class M>
inline constexpr bool isMemberOf = []<class... X>(std::tuple<X...>*) {
  return (std::is_same_v<X, std::remove_cvref_t<M>> || ...);
}(static_cast<std::remove_cvref_t<decltype(D::Members)>*>(nullptr));

}  // namespace dbus1::iface
