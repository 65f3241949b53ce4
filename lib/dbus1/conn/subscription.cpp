// Signal subscriptions bound to their sender: subscribing, asking who owns the sender,
// and the handle that undoes it all.
#include "dbus1/conn/subscription.h"

#include "conn_impl.h"
#include "dbus1/base/immortal.h"
#include "dbus1/wire/headers.h"
#include "dbus1/wire/signature.h"

namespace dbus1 {

namespace {

const ObjectPath& busPath() {
  static const immortal<ObjectPath> p(ObjectPath("/org/freedesktop/DBus"));
  return *p;
}

// The bus's NameOwnerChanged for `name`, from the bus itself.
MatchRule ownerRule(const std::string& name) {
  MatchRule r{kBusName, {}, kBusName, "NameOwnerChanged", {}};
  r.Arg(0, name);
  return r;
}

}  // namespace

// ---- subscribing -------------------------------------------------------------------------

std::pair<Subscription, Err> connImpl::Subscribe(const MatchRule& rule, const SignalQueue& queue, Deadline deadline) {
  if (Err e = rule.Validate()) return {Subscription(), e};
  if (!queue) return {Subscription(), Err::plain("dbus: subscribing without a queue")};
  if (!names.uniqueNameIsKnown())
    return {Subscription(), Err::plain("dbus: subscribing needs a bus connection that has said Hello")};
  wantMessages();
  auto r = std::make_shared<signalRoute>(rule, queue);
  routes.add(r);
  Subscription sub(weak_from_this(), r);  // undone on every failure below
  // Sent one after another without waiting: the bus handles a connection's messages in
  // order, so both rules are in place before it answers who owns the sender, and every
  // later change of owner comes as a NameOwnerChanged.
  std::vector<std::shared_ptr<dbus1::Call>> steps;
  if (rule.TracksSender())
    steps.push_back(busObj.Go("org.freedesktop.DBus.AddMatch", 0, CallQueue(1), Args(ownerRule(rule.Sender).String())));
  steps.push_back(busObj.Go("org.freedesktop.DBus.AddMatch", 0, CallQueue(1), Args(rule.String())));
  if (rule.TracksSender()) steps.push_back(askOwner(r));
  // Every step is awaited, also after one has failed: a call left pending would complete
  // later into its own queue and never be freed.
  Err failed;
  for (const auto& step : steps) {
    std::shared_ptr<dbus1::Call> done = AwaitUntil(step, failed ? Deadline() : deadline);
    const auto* bus = done->Err.as<dbus1::BusError>();
    if (!failed && done->Err && !(bus && bus->Name == "org.freedesktop.DBus.Error.NameHasNoOwner")) failed = done->Err;
  }
  if (failed) return {Subscription(), failed};
  return {std::move(sub), Err()};
}

std::shared_ptr<dbus1::Call> connImpl::askOwner(const std::shared_ptr<signalRoute>& r) {
  Value::List args = Args(r->rule.Sender);
  Message msg;
  msg.Type = TypeMethodCall;
  setHeaderPath(msg, busPath());
  setHeaderText(msg, FieldDestination, kBusName);
  setHeaderText(msg, FieldInterface, kBusName);
  setHeaderText(msg, FieldMember, "GetNameOwner");
  setHeaderSignature(msg, Signature::Unchecked("s"));
  msg.Body = args;
  auto call = std::make_shared<dbus1::Call>();
  call->Destination = kBusName;
  call->Path = busPath();
  call->Method = "GetNameOwner";
  call->Args = std::move(args);
  call->Done = CallQueue(1);
  msg.SetSerial(serialGen->GetSerial());
  call->Serial = msg.Serial();
  // Known before it is sent, so the answer is noted wherever it is read.
  routes.expectOwner(call->Serial, r);
  calls.track(call->Serial, call);
  (void)sendMessageAndIfClosed(msg, [&] { calls.handleSendError(msg, ErrClosed()); });  // fails the call
  needReading();
  return call;
}

void connImpl::unsubscribe(const std::shared_ptr<signalRoute>& r) {
  routes.remove(r);
  // Not waited for: a handle may go away on any thread, the reading one included.
  (void)busObj.Call("org.freedesktop.DBus.RemoveMatch", FlagNoReplyExpected, Args(r->rule.String()));
  if (r->rule.TracksSender())
    (void)busObj.Call("org.freedesktop.DBus.RemoveMatch", FlagNoReplyExpected, Args(ownerRule(r->rule.Sender).String()));
}

// ---- the handle ----------------------------------------------------------------------------

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Cancel();
    conn_ = std::move(o.conn_);
    route_ = std::move(o.route_);
  }
  return *this;
}

const MatchRule& Subscription::Rule() const {
  static const immortal<MatchRule> none;
  return route_ ? route_->rule : *none;
}

const Chan<Signal>& Subscription::Signals() const {
  static const immortal<Chan<Signal>> none;
  return route_ ? route_->queue : *none;
}

const OneShot& Subscription::OwnerLost() const {
  static const immortal<OneShot> never;
  return route_ ? route_->ownerLost : *never;
}

std::string Subscription::Owner() const {
  if (!route_) return {};
  std::lock_guard<std::mutex> lk(route_->ownerMu);
  return route_->owner;
}

void Subscription::Cancel() {
  std::shared_ptr<signalRoute> r = std::move(route_);
  route_ = nullptr;
  if (!r) return;
  if (ConnPtr c = conn_.lock()) implOf(*c).unsubscribe(r);
  conn_.reset();
}

}  // namespace dbus1
