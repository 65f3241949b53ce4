// The templates behind export.h: callable signatures, the Method of a C++ function, and
// method tables. Included by export.h only.
#pragma once

#include <array>
#include <variant>

namespace dbus1 {

// ---- callable signatures -------------------------------------------------------------------

template <class R, class... P>
struct callableSig {
  static constexpr bool callable = true;
  using result = R;
  using params = std::tuple<P...>;
  using function = std::function<R(P...)>;
  // Member function specialisations hide this with their own `member = true`.
  static constexpr bool member = false;
};

// Since C++17 noexcept is part of a function's type, so plain functions and function pointers each
// need a second specialisation for it.
template <class R, class... P>
struct callableTraits<R(P...)> : callableSig<R, P...> {};
template <class R, class... P>
struct callableTraits<R(P...) noexcept> : callableSig<R, P...> {};
template <class R, class... P>
struct callableTraits<R (*)(P...)> : callableSig<R, P...> {};
template <class R, class... P>
struct callableTraits<R (*)(P...) noexcept> : callableSig<R, P...> {};

// Member functions: the signature without the object.
#define DBUS1_MEMBER_SIG(QUAL)                                         \
  template <class R, class C, class... P>                              \
  struct callableTraits<R (C::*)(P...) QUAL> : callableSig<R, P...> {  \
    using object = C;                                                  \
    static constexpr bool member = true;                               \
  };
// Each combination of qualifiers is a distinct type and needs its own line.
DBUS1_MEMBER_SIG()
DBUS1_MEMBER_SIG(const)
DBUS1_MEMBER_SIG(&)
DBUS1_MEMBER_SIG(const&)
DBUS1_MEMBER_SIG(noexcept)
DBUS1_MEMBER_SIG(const noexcept)
DBUS1_MEMBER_SIG(& noexcept)
DBUS1_MEMBER_SIG(const& noexcept)
#undef DBUS1_MEMBER_SIG

// Function objects with one call operator (lambdas, std::function).
template <class F>
struct callableTraits<F, std::void_t<decltype(&F::operator())>> : callableTraits<decltype(&F::operator())> {
  // The base describes operator(), a member function, and would say true. A function object brings
  // its own object along, so it counts as a plain callable. An overloaded or templated operator()
  // has no single address, so this specialisation does not match it.
  static constexpr bool member = false;
};

namespace exportdetail {

// Splitting a result into reply values and the bus error.
template <class R>
struct results;
// A function that returns just Err has no reply values.
template <>
struct results<Err> {
  static constexpr size_t count = 0;
  [[nodiscard]] static std::pair<Method::Results, Err> split(Err&& e) { return {{}, std::move(e)}; }
  static Value zero(size_t) { return {}; }
};
template <class... R>
struct results<std::tuple<R...>> {
  // The last element is the error: std::tuple<std::string, uint32_t, Err> has a count of 2, and
  // std::get<2> is its Err.
  static constexpr size_t count = sizeof...(R) - 1;
  [[nodiscard]] static std::pair<Method::Results, Err> split(std::tuple<R...>&& r) {
    return splitAt(std::move(r), std::make_index_sequence<count>{});
  }
  static Value zero(size_t i) { return zeroAt(i, std::make_index_sequence<count>{}); }

 private:
  template <size_t... I>
  [[nodiscard]] static std::pair<Method::Results, Err> splitAt(std::tuple<R...>&& r, std::index_sequence<I...>) {
    // An error wins over the values beside it, which are dropped.
    if (Err& err = std::get<count>(r)) return {{}, std::move(err)};
    // Values are made first; the same elements then go to TakeDescriptors, and what it collects in
    // fds travels with the values in the results.
    Value::List values{toValue(std::get<I>(r))...};
    std::vector<UniqueFD> fds;
    (TakeDescriptors(std::get<I>(r), fds), ...);
    return {{std::move(values), OwnDescriptors(std::move(fds))}, {}};
  }
  template <size_t... I>
  static Value zeroAt(size_t i, std::index_sequence<I...>) {
    Value out;
    ((i == I ? (void)(out = toValue(std::tuple_element_t<I, std::tuple<R...>>{})) : (void)0), ...);
    return out;
  }
};
// Behaves like a tuple of one value and an Err.
template <class A>
struct results<std::pair<A, Err>> {
  static constexpr size_t count = 1;
  [[nodiscard]] static std::pair<Method::Results, Err> split(std::pair<A, Err>&& r) {
    if (r.second) return {{}, std::move(r.second)};
    Value::List values{toValue(r.first)};
    std::vector<UniqueFD> fds;
    TakeDescriptors(r.first, fds);
    return {{std::move(values), OwnDescriptors(std::move(fds))}, {}};
  }
  static Value zero(size_t i) { return i == 0 ? toValue(A{}) : Value(); }
};

// The Method that wraps one program function.
template <class R, class... P>
class exportedMethod final : public Method {
 public:
  explicit exportedMethod(std::function<R(P...)> fn) : fn_(std::move(fn)) {}

  size_t NumArguments() const override { return sizeof...(P); }
  // The zero value of the parameter's type: toValue of a default-made variable.
  Value ArgumentValue(size_t i) const override { return argAt(i, std::index_sequence_for<P...>{}); }
  // Goes through Answer but passes on the values alone; the rest of the results ends with the
  // local variable.
  [[nodiscard]] std::pair<Value::List, Err> Call(const Value::List& args) override {
    auto [results, err] = Answer(args);
    return {std::move(results.values), std::move(err)};
  }
  // The count must be checked first, because callWith indexes args without a check.
  [[nodiscard]] std::pair<Results, Err> Answer(const Value::List& args) override {
    if (args.size() != sizeof...(P)) return {{}, ErrMsgInvalidArg()};
    return callWith(args, std::index_sequence_for<P...>{});
  }
  // The reply values only: the bus error that ends every result list is not counted.
  size_t NumReturns() const override { return results<R>::count; }
  Value ReturnValue(size_t i) const override { return results<R>::zero(i); }

 private:
  template <size_t... I>
  static Value argAt(size_t i, std::index_sequence<I...>) {
    Value out;
    ((i == I ? (void)(out = toValue(std::decay_t<P>{})) : (void)0), ...);
    return out;
  }
  template <size_t... I>
  [[nodiscard]] std::pair<Results, Err> callWith([[maybe_unused]] const Value::List& args, std::index_sequence<I...>) {
    // The slots own the converted arguments for the length of the call, so a parameter such as
    // const std::string& has an object to refer to. Decaying removes the reference and const from
    // the stored type.
    [[maybe_unused]] std::tuple<std::decay_t<P>...> slots;
    // Covers the conversion only; an exception from the wrapped function itself is not turned into
    // InvalidArgs.
    try {
      (fromValue(args[I], std::get<I>(slots)), ...);
    } catch (const std::exception&) {
      // Values not shaped like the parameter types (a decoder of the method's own made them).
      return {{}, ErrMsgInvalidArg()};
    }
    // The cast gives each parameter its declared kind: a by-value std::string is moved out of its
    // slot, while a T& parameter gets the slot itself.
    return results<R>::split(fn_(static_cast<P&&>(std::get<I>(slots))...));
  }

  std::function<R(P...)> fn_;
};

// Lets the compiler deduce R and P from the std::function type.
template <class R, class... P>
std::shared_ptr<Method> makeFrom(std::function<R(P...)> fn) {
  return std::make_shared<exportedMethod<R, P...>>(std::move(fn));
}

// The unnamed last parameter is never read; its type alone lets R and P be deduced, so bindMember
// passes a null pointer.
template <class T, class F, class R, class... P>
std::shared_ptr<Method> bindAs(std::shared_ptr<T> obj, F member, std::function<R(P...)>*) {
  // The closure holds the shared_ptr, so an owned object lives at least as long as the method made
  // from it.
  return makeFrom(std::function<R(P...)>(
      [obj = std::move(obj), member](P... args) -> R { return ((*obj).*member)(static_cast<P&&>(args)...); }));
}
// A member function bound to an object, owned by `obj` or not.
template <class T, class F>
std::shared_ptr<Method> bindMember(std::shared_ptr<T> obj, F member) {
  return bindAs(std::move(obj), member, static_cast<typename callableTraits<F>::function*>(nullptr));
}

// A null function pointer or an empty std::function is not a function to call.
template <class F>
bool isNullFunction(const F& f) {
  // The requires test finds types with a conversion to bool, such as std::function. A captureless
  // lambda also passes it, through its function pointer, which is never null.
  if constexpr (std::is_pointer_v<F>)
    return f == nullptr;
  else if constexpr (requires { static_cast<bool>(f); })
    return !static_cast<bool>(f);
  else
    return false;
}

// True for a shared_ptr to Method or to a class derived from it.
template <class V>
struct isMethodPtr : std::false_type {};
template <class M>
struct isMethodPtr<std::shared_ptr<M>> : std::is_base_of<Method, M> {};

}  // namespace exportdetail

// ---- public templates ------------------------------------------------------------------------

template <class F>
std::shared_ptr<Method> MakeMethod(F fn) {
  static_assert(isExportable<F>, "an exported function returns Err, std::tuple<..., Err> or std::pair<R, Err>");
  // A bare member function pointer has nothing to be called on, so it is refused at compile time.
  static_assert(!callableTraits<std::decay_t<F>>::member, "a member function needs its object: MakeMethod(obj, &T::Fn)");
  using Fn = typename callableTraits<std::decay_t<F>>::function;
  return exportdetail::makeFrom(Fn(std::move(fn)));
}

// The aliasing constructor pairs an empty owner with the raw pointer: the result is not null,
// counts no references and deletes nothing.
template <class T, class F>
std::shared_ptr<Method> MakeMethod(T* obj, F member) {
  // Not owned: the caller keeps the object alive while it is exported.
  return MakeMethod(std::shared_ptr<T>(std::shared_ptr<T>(), obj), member);
}

template <class T, class F>
std::shared_ptr<Method> MakeMethod(std::shared_ptr<T> obj, F member) {
  static_assert(std::is_member_function_pointer_v<F>, "MakeMethod(obj, &T::Fn) takes a member function");
  static_assert(isExportable<F>, "an exported function returns Err, std::tuple<..., Err> or std::pair<R, Err>");
  return exportdetail::bindMember(std::move(obj), member);
}

// The constraint leaves FuncValue arguments to the copy and move constructors, which this template
// would otherwise compete with.
template <class V>
  requires(!std::is_same_v<std::decay_t<V>, FuncValue>)
FuncValue::FuncValue(V v) {
  using D = std::decay_t<V>;
  // A ready Method is stored as it is, and an exportable callable is wrapped. For other types, and
  // for null functions, the constructor still compiles but leaves method_ unset.
  if constexpr (exportdetail::isMethodPtr<D>::value) {
    method_ = std::move(v);
  } else if constexpr (isExportable<D> && !std::is_member_function_pointer_v<D>) {
    if (!exportdetail::isNullFunction(v)) method_ = MakeMethod(std::move(v));
  }
}

template <class T>
template <class F>
  requires std::is_member_function_pointer_v<F>
MemberMethod<T>::MemberMethod(std::string name, F fn) : name_(std::move(name)) {
  // A signature that cannot be exported still compiles here, but it leaves bind_ unset, as a null
  // pointer does.
  if constexpr (isExportable<F>) {
    // Captures the member pointer alone; the object arrives at bind time, so one table entry can
    // serve many objects.
    if (fn != nullptr) bind_ = [fn](std::shared_ptr<T> obj) { return exportdetail::bindMember(std::move(obj), fn); };
  }
}

// No value means there was no object; an empty map means an object without methods to export.
template <ObjectRef V>
std::optional<MethodMap> objectMethods(const V& v, const NameMap& mapping) {
  if constexpr (std::is_null_pointer_v<V>) {
    return std::nullopt;
  } else {
    if (v == nullptr) return std::nullopt;
    using T = std::remove_cv_t<std::remove_reference_t<decltype(*v)>>;
    // A raw pointer is wrapped without ownership, so the caller must keep the object alive; a
    // smart pointer is passed on and shares ownership.
    if constexpr (std::is_pointer_v<V>)
      return exportdetail::methodsOfObject<T>(std::shared_ptr<T>(std::shared_ptr<T>(), v), mapping);
    else
      return exportdetail::methodsOfObject<T>(v, mapping);
  }
}

namespace exportdetail {
template <class T>
MethodMap methodsOfObject(std::shared_ptr<T> obj, const NameMap& mapping) {
  MethodMap out;
  for (const MemberMethod<T>& m : MethodsOf<T>::get()) {
    std::shared_ptr<Method> bound = m.bind(obj);
    // Entries that yield no method are left out instead of being stored as null.
    if (!bound) continue;
    auto renamed = mapping.find(m.name());
    // With a mapping of "Foo" to "Bar" the method is stored under "Bar" only. If two entries end
    // up with the same name, the later one in the table replaces the earlier.
    out[renamed == mapping.end() ? m.name() : renamed->second] = std::move(bound);
  }
  return out;
}
}  // namespace exportdetail

}  // namespace dbus1
