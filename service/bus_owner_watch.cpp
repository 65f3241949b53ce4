// The claim owner's departure, as the bus tells it.
#include "bus_owner_watch.h"

#include <mutex>
#include <optional>
#include <utility>

#include "dbus1/base/deadline.h"
#include "dbus1/conn/match.h"
#include "dbus1/conn/object.h"
#include "dbus1/conn/subscription.h"
#include "dbus1/sync/oneshot.h"
#include "dbus1/wire/bridge.h"
#include "logger.h"

namespace zv {

namespace {
constexpr char kBusPath[] = "/org/freedesktop/DBus";
constexpr char kOwnerChanged[] = "NameOwnerChanged";
// Signals queued for the watch's thread, which takes them at once.
constexpr size_t kQueued = 4;
}  // namespace

bool saysOwnerLeft(const dbus1::Signal& signal, const std::string& owner) {
  // The bus sets every message's sender: only its own signals carry its name.
  if (signal.Sender != dbus1::kBusName || signal.Path != dbus1::ObjectPath(kBusPath) ||
      signal.Name != std::string(dbus1::kBusName) + "." + kOwnerChanged || signal.Body.size() != 3)
    return false;
  for (const dbus1::Value& v : signal.Body)
    if (v.type() != dbus1::typeOf<std::string>()) return false;
  return signal.Body[0].str() == owner && signal.Body[2].str().empty();
}

struct BusOwnerWatch::Watching {
  std::string owner;
  dbus1::SignalQueue signals{kQueued};
  dbus1::OneShot ended;
  std::mutex mu;
  dbus1::Subscription subscription;  // mu
  bool over = false;                  // mu

  // Ends the watch: its thread returns, the rule leaves the bus (not waited for).
  void end() {
    ended.Fire();
    std::lock_guard lock(mu);
    over = true;
    subscription.Cancel();
  }
  // Keeps the subscription the thread made, unless the watch has ended meanwhile (then it
  // is dropped, which removes its rule).
  bool keep(dbus1::Subscription s) {
    std::lock_guard lock(mu);
    if (over) return false;
    subscription = std::move(s);
    return true;
  }
};

dbus1::MatchRule BusOwnerWatch::departureRule(const std::string& owner) {
  return dbus1::MatchRule{dbus1::kBusName, kBusPath, dbus1::kBusName, kOwnerChanged, {}}.Arg(0, owner);
}

BusOwnerWatch::~BusOwnerWatch() {
  Unwatch();
  threads_.Wait();
}

dbus1::Err BusOwnerWatch::Watch(const std::string& owner, std::function<void()> gone) {
  Unwatch();
  auto w = std::make_shared<Watching>();
  w->owner = owner;
  {
    std::lock_guard lock(mu_);
    current_ = w;
  }
  // The bus is asked on the watch's own thread: Claim answers without waiting for it.
  if (!threads_.Go([this, w, gone = std::move(gone)] { run(w, gone); })) {
    Unwatch();
    return dbus1::Err::plain("no thread to watch " + owner);
  }
  return {};
}

void BusOwnerWatch::Unwatch() {
  std::shared_ptr<Watching> w;
  {
    std::lock_guard lock(mu_);
    w = std::exchange(current_, nullptr);
  }
  if (w) w->end();
}

void BusOwnerWatch::run(const std::shared_ptr<Watching>& w, const std::function<void()>& gone) {
  const dbus1::Deadline deadline = dbus1::DeadlineIn(kAskBound);
  auto [subscription, err] = conn_->Subscribe(departureRule(w->owner), w->signals, deadline);
  if (err) {
    log.Warningf("cannot watch the claim's owner %s (the claim lasts until released): %s", w->owner, err.message());
    return;
  }
  if (!w->keep(std::move(subscription))) return;  // released before the rule was in place
  // The bus answers a connection's calls in order, and the rule is in place: a departure
  // before it shows in this answer, one after it comes as a signal.
  bool present = false;
  auto has = conn_->BusObject().CallUntil(deadline, "org.freedesktop.DBus.NameHasOwner", 0, dbus1::Args(w->owner));
  if (dbus1::Err e = has->Store(present)) {
    log.Warningf("cannot watch the claim's owner %s (the claim lasts until released): %s", w->owner, e.message());
    w->end();
    return;
  }
  for (bool left = !present; !left;) {
    std::optional<dbus1::Signal> signal;
    std::optional<std::monostate> none;
    auto got = dbus1::Select({w->signals.Recv(signal), w->ended.Done().Recv(none)});
    if (got.index != 0 || !got.ok) return;  // the watch ended, or the connection did
    // The subscription passes only the bus's NameOwnerChanged for the owner; checked again
    // for what it means (the owner gone, not a new owner).
    left = saysOwnerLeft(*signal, w->owner);
  }
  if (!w->ended.Fired()) gone();
}

}  // namespace zv
