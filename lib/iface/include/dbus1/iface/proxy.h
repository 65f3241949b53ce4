// Calling a declared interface (decl.h) on another peer's object.
//
//   dbus1::iface::Proxy<GreeterIface> greeter(conn, "com.example.Greeter", "/com/example/Greeter");
//   auto [greeting, err] = greeter.Call(GreeterIface::Greet, "bob");   // std::pair<std::string, Err>
//   auto pending = greeter.CallAsync(GreeterIface::Greet, "ann");      // ... pending.Wait()
//   auto [greeted, serr] = greeter.Subscribe(GreeterIface::Greeted);   // greeted.Next() -> {std::tuple<std::string>, Err}
//   auto [count, gerr] = greeter.Get(GreeterIface::Count);
//   auto [changes, werr] = greeter.Watch(GreeterIface::Count);         // changes.Next() -> {std::optional<uint32_t>, Err}
//
// Arguments must be of the declared types (numbers exactly; a text for a string); a call
// returns what the server's member function returns: Err, std::pair<V, Err> or
// std::tuple<V..., Err>. Reply values of other types are an error of the call.
// Signals and property changes are subscriptions bound to the destination's current owner
// (Conn::Subscribe): a signal from anyone else never arrives. Every wait can be bounded by
// a deadline (a TimeoutError past it). Values that are not of the declared types (in a
// reply, a signal or a property) are a TypeMismatchError. CallOptions say how the
// interface's method calls go out (the ALLOW_INTERACTIVE_AUTHORIZATION flag).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "dbus1/base/deadline.h"
#include "dbus1/conn/conn.h"
#include "dbus1/iface/decl.h"
#include "dbus1/wire/store.h"
#include "dbusutil/decl.h"

namespace dbus1::iface {

// Values (a reply's, a signal's, a property's) that are not of the declared types. The
// text is that of the failed store.
class TypeMismatchError : public PlainError {
 public:
  using PlainError::PlainError;
};

// How a proxy's calls of the interface's methods go out (property access does not carry
// them).
struct CallOptions {
  // ALLOW_INTERACTIVE_AUTHORIZATION: the callee may keep the call waiting while a person
  // is asked to authorise it (polkit).
  bool allowInteraction = false;
};

namespace detail {

// A failed store of received values as a TypeMismatchError (no error stays none).
Err mismatch(Err storeErr);

// Stores the variant's value into `slot` (a value of type `t`) when its signature is t's.
[[nodiscard]] Err storeVariant(const Type* t, Value& slot, const Variant& v);
// The subscription ended (its queue was closed).
Err errSubscriptionEnded();

// The reply of `call` as a method with results O... returns it.
template <class... O>
typename resultFor<O...>::type decodeReply(const Call& call) {
  std::tuple<O...> out;
  Err err = call.Err;
  if (!err) err = mismatch(std::apply([&](O&... o) { return Store(call.Body, o...); }, out));
  if constexpr (sizeof...(O) == 0)
    return err;
  else if constexpr (sizeof...(O) == 1)
    return {std::move(std::get<0>(out)), err};
  else
    return std::apply([&](O&... o) { return std::tuple<O..., Err>{std::move(o)..., err}; }, out);
}

template <class V>
[[nodiscard]] Err fromVariant(const Variant& v, V& out) {
  Value slot = toValue(out);
  if (Err e = storeVariant(typeOf<V>(), slot, v)) return mismatch(e);
  fromValue(slot, out);
  return {};
}

// Waits for the subscription's next signal until `deadline`.
std::pair<Signal, Err> nextSignal(const Subscription& sub, Deadline deadline, const std::string& what);

}  // namespace detail

// A call sent and not yet waited for. Wait for it once; one dropped before its result was
// taken is given up (taken off the connection's pending calls: a late reply is dropped).
template <class... O>
class Pending {
 public:
  using Result = typename detail::resultFor<O...>::type;
  Pending(ConnPtr conn, std::shared_ptr<Call> call)
      : state_(std::make_unique<State>(State{std::move(conn), std::move(call), std::nullopt})) {}
  Pending(Pending&&) noexcept = default;
  Pending& operator=(Pending&&) noexcept = default;
  ~Pending() {
    if (state_ && !state_->done)
      (void)state_->conn->AwaitUntil(state_->call, std::chrono::steady_clock::now());  // given up: no result wanted
  }
  // The result, waiting until `deadline`: past it the call is given up and fails with a
  // TimeoutError.
  Result Wait(Deadline deadline = kNoDeadline) {
    if (!state_->done) state_->done = state_->conn->AwaitUntil(state_->call, deadline);
    return detail::decodeReply<O...>(*state_->call);
  }
  // Whether the call has completed, waiting for it until `deadline`. Past it the call is
  // still pending: wait again, Wait, or drop it.
  bool Ready(Deadline deadline) {
    if (!state_->done) (void)SelectUntil({Recv()}, deadline);
    return state_->done.has_value();
  }
  // A case for a Select of one's own: chosen when the call completes; Wait then returns
  // at once. The case refers to this Pending's state, which moving it does not move.
  SelectCase Recv() { return state_->call->Done.Recv(state_->done); }
  // The serial of the message that completed the call (its reply or error), 0 before:
  // where the reply lies among the messages the peer sent (its signals, say).
  uint32_t ReplySerial() const { return state_->done ? state_->call->ReplySerial : 0; }

 private:
  struct State {
    ConnPtr conn;
    std::shared_ptr<Call> call;
    std::optional<std::shared_ptr<Call>> done;  // set once the call is taken from its queue
  };
  std::unique_ptr<State> state_;
};

// The signals of one subscription, each as its declared argument types.
template <class... A>
class SignalStream {
 public:
  SignalStream() = default;
  SignalStream(Subscription sub, std::string name) : sub_(std::move(sub)), name_(std::move(name)) {}

  // The next signal's arguments, waiting until `deadline`. An error past the deadline, once
  // the subscription has ended, or for a signal whose arguments are not of the declared types.
  std::pair<std::tuple<A...>, Err> Next(Deadline deadline = kNoDeadline) {
    auto [sig, err] = detail::nextSignal(sub_, deadline, name_);
    if (err) return {{}, err};
    return Decode(sig);
  }
  static std::pair<std::tuple<A...>, Err> Decode(const Signal& sig) {
    std::tuple<A...> out;
    Err err = detail::mismatch(std::apply([&](A&... a) { return Store(sig.Body, a...); }, out));
    return {std::move(out), err};
  }
  // The subscription itself: its queue and OwnerLost, for a Select of one's own.
  const Subscription& Sub() const { return sub_; }

 private:
  Subscription sub_;
  std::string name_;
};

// The changes of one property: its new value, or none when the change rule only says it
// changed ("invalidates": Get it).
template <class V>
class PropertyStream {
 public:
  PropertyStream() = default;
  PropertyStream(Subscription sub, std::string iface, std::string name)
      : sub_(std::move(sub)), iface_(std::move(iface)), name_(std::move(name)) {}

  std::pair<std::optional<V>, Err> Next(Deadline deadline = kNoDeadline) {
    for (;;) {
      auto [sig, err] = detail::nextSignal(sub_, deadline, "PropertiesChanged");
      if (err) return {std::nullopt, err};
      std::string iface;
      std::map<std::string, Variant> changed;
      std::vector<std::string> invalidated;
      if (Err e = Store(sig.Body, iface, changed, invalidated)) return {std::nullopt, detail::mismatch(e)};
      if (iface != iface_) continue;
      if (auto it = changed.find(name_); it != changed.end()) {
        V v{};
        if (Err e = detail::fromVariant(it->second, v)) return {std::nullopt, e};
        return {std::move(v), {}};
      }
      for (const auto& n : invalidated)
        if (n == name_) return {std::nullopt, {}};
    }
  }
  const Subscription& Sub() const { return sub_; }

 private:
  Subscription sub_;
  std::string iface_;
  std::string name_;
};

// Interface D of another peer's object (destination and path): a typed call per method
// (Call, CallUntil, CallAsync), a subscription per signal (Subscribe), Get, Set and Watch
// per property. A value; copies share the connection.
template <Declaration D>
class Proxy {
 public:
  Proxy(ConnPtr conn, std::string destination, ObjectPath path, CallOptions options = {})
      : conn_(conn),
        obj_(std::move(conn), std::move(destination), std::move(path)),
        flags_(options.allowInteraction ? FlagAllowInteractiveAuthorization : 0) {}

  template <class F, class... I, class... O, class... X>
    requires(sizeof...(I) == sizeof...(X) && (dbusutil::detail::passesAs<X, I> && ...))
  typename detail::resultFor<O...>::type Call(const MethodDecl<D, F, detail::TypeList<I...>, detail::TypeList<O...>>& m,
                                              X&&... args) const {
    return CallUntil(kNoDeadline, m, std::forward<X>(args)...);
  }
  template <class F, class... I, class... O, class... X>
    requires(sizeof...(I) == sizeof...(X) && (dbusutil::detail::passesAs<X, I> && ...))
  typename detail::resultFor<O...>::type CallUntil(Deadline deadline,
                                                   const MethodDecl<D, F, detail::TypeList<I...>, detail::TypeList<O...>>& m,
                                                   X&&... args) const {
    auto call = obj_.CallUntil(deadline, member(m.name), flags_, Value::List{detail::argValue<I>(std::forward<X>(args))...});
    return detail::decodeReply<O...>(*call);
  }
  template <class F, class... I, class... O, class... X>
    requires(sizeof...(I) == sizeof...(X) && (dbusutil::detail::passesAs<X, I> && ...))
  Pending<O...> CallAsync(const MethodDecl<D, F, detail::TypeList<I...>, detail::TypeList<O...>>& m, X&&... args) const {
    auto call = obj_.Go(member(m.name), flags_, CallQueue(1), Value::List{detail::argValue<I>(std::forward<X>(args))...});
    return Pending<O...>(conn_, std::move(call));
  }

  // A subscription to the signal from the destination's current owner at this path.
  template <class... A>
  [[nodiscard]] std::pair<SignalStream<A...>, Err> Subscribe(const SignalDecl<D, A...>& s, Deadline deadline = kNoDeadline,
                                                             std::size_t capacity = 16) const {
    MatchRule rule{obj_.Destination(), obj_.Path().String(), std::string(D::Name), std::string(s.name), {}};
    auto [sub, err] = conn_->Subscribe(rule, SignalQueue(capacity), deadline);
    if (err) return {SignalStream<A...>(), err};
    return {SignalStream<A...>(std::move(sub), std::string(s.name)), Err()};
  }

  template <class V, Emits E, class G, class S>
    requires(!std::is_null_pointer_v<G>)
  [[nodiscard]] std::pair<V, Err> Get(const PropertyDecl<D, V, E, G, S>& p, Deadline deadline = kNoDeadline) const {
    auto call = obj_.CallUntil(deadline, "org.freedesktop.DBus.Properties.Get", 0, ::dbus1::Args(std::string(D::Name), std::string(p.name)));
    Variant v;
    Err err = call->Err;
    if (!err) err = detail::mismatch(call->Store(v));
    V out{};
    if (!err) err = detail::fromVariant(v, out);
    return {std::move(out), err};
  }
  template <class V, Emits E, class G, class S, class X>
    requires(!std::is_null_pointer_v<S> && dbusutil::detail::passesAs<X, V>)
  [[nodiscard]] Err Set(const PropertyDecl<D, V, E, G, S>& p, X&& value, Deadline deadline = kNoDeadline) const {
    Variant v(Signature::Unchecked(typeOf<V>()->signature()), detail::argValue<V>(std::forward<X>(value)));
    auto call = obj_.CallUntil(deadline, "org.freedesktop.DBus.Properties.Set", 0,
                               ::dbus1::Args(std::string(D::Name), std::string(p.name), v));
    return call->Err;
  }
  // The property's changes (PropertiesChanged from the destination's current owner); a
  // property whose rule is "const" or "false" announces none and does not compile.
  template <class V, Emits E, class G, class S>
    requires(E == Emits::True || E == Emits::Invalidates)
  [[nodiscard]] std::pair<PropertyStream<V>, Err> Watch(const PropertyDecl<D, V, E, G, S>& p, Deadline deadline = kNoDeadline,
                                                        std::size_t capacity = 16) const {
    MatchRule rule{obj_.Destination(), obj_.Path().String(), "org.freedesktop.DBus.Properties", "PropertiesChanged", {}};
    rule.Arg(0, std::string(D::Name));
    auto [sub, err] = conn_->Subscribe(rule, SignalQueue(capacity), deadline);
    if (err) return {PropertyStream<V>(), err};
    return {PropertyStream<V>(std::move(sub), std::string(D::Name), std::string(p.name)), Err()};
  }

  // The remote object (a value), for calls of its other interfaces.
  Object Remote() const { return obj_; }

 private:
  static std::string member(std::string_view name) { return std::string(D::Name) + "." + std::string(name); }

  ConnPtr conn_;
  mutable Object obj_;
  uint8_t flags_;
};

}  // namespace dbus1::iface
