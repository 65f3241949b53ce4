// Serving declared interfaces (decl.h) at one object path.
//
//   auto [server, err] = dbus1::iface::Server::At(conn, "/com/example/Greeter");
//   err = server->Add<GreeterIface>(impl);                 // impl: a GreeterIface::Type
//   err = server->Emit(GreeterIface::Greeted, "bob");      // another type or count does not compile
//   err = server->Changed(GreeterIface::Count);            // not for a property whose rule is const or false
//
// The server answers org.freedesktop.DBus.Properties (Get, Set, GetAll) and
// org.freedesktop.DBus.Introspectable for every interface added to it. A Set that succeeds
// announces the change by the property's rule: "true" sends the new value (read through
// the getter), "invalidates" the name only, "const" and "false" nothing. A method's or
// accessor's error goes out as the export layer sends every method's error: under its bus
// name when it is a bus error (ErrorDecl::Make), else as com.tarnex.DBus.Error.Unnamed with
// its text (dbus1/wire/bus_error.h).
//
// The handle is RAII: destroying the server stops serving its interfaces at the path. The
// implementations must outlive it; their member functions may be called on several
// threads at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "dbus1/conn/conn.h"
#include "dbus1/iface/decl.h"
#include "dbus1/iface/introspection.h"
#include "dbus1/wire/store.h"
#include "dbusutil/decl.h"

namespace dbus1::iface {

// The declared interfaces served at one object path, with Properties and Introspectable;
// made by At, and served until it is destroyed.
class Server {
 public:
  // A server at `path` that answers Properties and Introspectable there.
  [[nodiscard]] static std::pair<std::unique_ptr<Server>, Err> At(ConnPtr conn, ObjectPath path);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves D's methods and properties, implemented by `impl`, replacing an earlier D here.
  template <Declaration D>
  [[nodiscard]] Err Add(typename D::Type& impl);
  // Stops serving D here.
  template <Declaration D>
  [[nodiscard]] Err Remove() {
    return remove(std::string(D::Name));
  }

  // Sends the signal from this path, each argument of its declared type.
  template <class D, class... A, class... X>
    requires(sizeof...(A) == sizeof...(X) && (dbusutil::detail::passesAs<X, A> && ...))
  [[nodiscard]] Err Emit(const SignalDecl<D, A...>& s, X&&... args) {
    return emit(std::string(D::Name) + "." + std::string(s.name),
                Value::List{detail::argValue<A>(std::forward<X>(args))...});
  }
  // Announces a change of the property by its rule (the value read through its getter for
  // "true"); a property whose rule is "const" or "false" does not compile.
  template <class D, class V, Emits E, class G, class S>
    requires(E == Emits::True || E == Emits::Invalidates)
  [[nodiscard]] Err Changed(const PropertyDecl<D, V, E, G, S>& p) {
    return changed(std::string(D::Name), std::string(p.name));
  }

  // The Introspect answer at this path.
  std::string Introspect() const;
  const ObjectPath& Path() const { return path_; }

  // ---- what Add hands to the server -----------------------------------------------------
  struct Prop {
    const Type* type = nullptr;
    Access access = Access::Read;
    Emits emits = Emits::True;
    std::function<std::pair<Value, Err>()> get;  // readable properties
    std::function<Err(const Value&)> set;        // writable ones: a value of `type`
  };
  struct Bound {
    introspect::Interface data;
    std::map<std::string, Prop> props;
    MethodTable methods;
  };
  struct State;

 private:
  Server(ConnPtr conn, ObjectPath path, std::shared_ptr<State> state)
      : conn_(std::move(conn)), path_(std::move(path)), state_(std::move(state)) {}
  Err add(Bound bound);
  Err remove(const std::string& iface);
  Err emit(const std::string& name, const Value::List& values);
  Err changed(const std::string& iface, const std::string& prop);

  ConnPtr conn_;
  ObjectPath path_;
  std::shared_ptr<State> state_;
};

namespace detail {

// The bus method of one member function of `self`.
template <class T, class F, class... I>
class boundMethod final : public Method {
 public:
  using R = typename memberFn<F>::result;
  static constexpr bool takesSender = memberFn<F>::takesSender;
  static constexpr std::size_t nParams = sizeof...(I) + (takesSender ? 1 : 0);

  boundMethod(T* self, F fn) : self_(self), fn_(fn) {}

  size_t NumArguments() const override { return nParams; }
  Value ArgumentValue(size_t i) const override {
    if constexpr (takesSender)
      if (i == 0) return toValue(Sender());
    Value out;
    std::size_t k = takesSender ? 1 : 0;
    ((out = (i == k++ ? toValue(I{}) : std::move(out))), ...);
    return out;
  }
  size_t NumReturns() const override { return std::tuple_size_v<decltype(values(std::declval<R&>()))>; }
  Value ReturnValue(size_t i) const override {
    R r{};
    auto v = values(r);
    Value out;
    std::apply([&](auto&... x) {
      std::size_t k = 0;
      ((out = (i == k++ ? toValue(x) : std::move(out))), ...);
    }, v);
    return out;
  }
  [[nodiscard]] std::pair<Value::List, Err> Call(const Value::List& args) override {
    auto [results, err] = Answer(args);
    return {std::move(results.values), std::move(err)};
  }
  // The results' descriptors go with the reply, which closes them once sent.
  [[nodiscard]] std::pair<Results, Err> Answer(const Value::List& args) override {
    if (args.size() != nParams) return {{}, ErrMsgInvalidArg()};
    std::tuple<std::conditional_t<takesSender, Sender, std::monostate>, I...> slots;
    try {
      std::apply([&](auto& first, I&... a) {
        std::size_t k = 0;
        if constexpr (takesSender) fromValue(args[k++], first);
        (fromValue(args[k++], a), ...);
      }, slots);
    } catch (const std::exception&) {
      return {{}, ErrMsgInvalidArg()};
    }
    R r = std::apply([&](auto& first, I&... a) {
      if constexpr (takesSender)
        return (self_->*fn_)(std::move(first), std::move(a)...);
      else
        return (self_->*fn_)(std::move(a)...);
    }, slots);
    if (const Err& err = errorOf(r)) return {{}, err};
    Value::List out;
    std::vector<UniqueFD> fds;
    std::apply([&](auto&... x) {
      (out.push_back(toValue(x)), ...);
      (TakeDescriptors(x, fds), ...);
    }, values(r));
    return {{std::move(out), OwnDescriptors(std::move(fds))}, {}};
  }

 private:
  static const Err& errorOf(const Err& r) { return r; }
  template <class V>
  static const Err& errorOf(const std::pair<V, Err>& r) { return r.second; }
  template <class... X>
  static const Err& errorOf(const std::tuple<X...>& r) { return std::get<sizeof...(X) - 1>(r); }
  // References to the result values, without the error.
  static std::tuple<> values(Err&) { return {}; }
  template <class V>
  static std::tuple<V&> values(std::pair<V, Err>& r) { return {r.first}; }
  template <class... X>
  static auto values(std::tuple<X...>& r) {
    return [&]<std::size_t... K>(std::index_sequence<K...>) {
      return std::tie(std::get<K>(r)...);
    }(std::make_index_sequence<sizeof...(X) - 1>{});
  }

  T* self_;
  F fn_;
};

template <class T, class D, class F, class... I, class... O>
void bind(Server::Bound& b, T* self, const MethodDecl<D, F, TypeList<I...>, TypeList<O...>>& m) {
  auto method = std::make_shared<boundMethod<T, F, I...>>(self, m.fn);
  b.methods.emplace(std::string(m.name), FuncValue(std::shared_ptr<Method>(std::move(method))));
}
template <class T, class D, class... A>
void bind(Server::Bound&, T*, const SignalDecl<D, A...>&) {}
template <class T>
void bind(Server::Bound&, T*, const ErrorDecl&) {}
template <class T, class D, class V, Emits E, class G, class S>
void bind(Server::Bound& b, T* self, const PropertyDecl<D, V, E, G, S>& p) {
  Server::Prop prop;
  prop.type = typeOf<V>();
  prop.access = p.access;
  prop.emits = E;
  if constexpr (!std::is_null_pointer_v<G>) {
    G get = p.get;
    prop.get = [self, get]() -> std::pair<Value, Err> {
      auto r = (self->*get)();
      if constexpr (std::is_same_v<decltype(r), std::pair<V, Err>>) {
        if (r.second) return {Value(), r.second};
        return {toValue(r.first), {}};
      } else {
        return {toValue(r), {}};
      }
    };
  }
  if constexpr (!std::is_null_pointer_v<S>) {
    S set = p.set;
    prop.set = [self, set](const Value& v) -> Err {
      V x{};
      fromValue(v, x);
      return (self->*set)(std::move(x));
    };
  }
  b.props.emplace(std::string(p.name), std::move(prop));
}

}  // namespace detail

template <Declaration D>
Err Server::Add(typename D::Type& impl) {
  static_assert(detail::isDottedName(D::Name), "D::Name is not an interface name");
  Bound b;
  b.data = InterfaceData<D>();
  auto* self = &impl;
  std::apply([&](const auto&... m) { (detail::bind(b, self, m), ...); }, D::Members);
  return add(std::move(b));
}

}  // namespace dbus1::iface
