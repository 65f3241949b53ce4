// The claim owner's departure, as the bus tells it.
#include "bus_owner_watch.h"

#include <optional>
#include <utility>

#include "dbus1/conn/object.h"
#include "dbus1/sync/oneshot.h"
#include "dbus1/wire/bridge.h"
#include "dbus1/wire/message.h"
#include "logger.h"

namespace zv {

namespace {
constexpr char kBusName[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";
constexpr char kOwnerChanged[] = "NameOwnerChanged";
// Signals queued for the watch's thread: it drains them at once; a flood of forged ones
// waits parked, without holding up the connection's reading (Chan::post).
constexpr size_t kQueued = 16;
}  // namespace

bool saysOwnerLeft(const dbus1::Signal& signal, const std::string& owner) {
  // The bus sets every message's sender: only its own signals carry its name.
  if (signal.Sender != kBusName || signal.Path != dbus1::ObjectPath(kBusPath) ||
      signal.Name != std::string(kBusName) + "." + kOwnerChanged || signal.Body.size() != 3)
    return false;
  for (const dbus1::Value& v : signal.Body)
    if (v.type() != dbus1::typeOf<std::string>()) return false;
  return signal.Body[0].str() == owner && signal.Body[2].str().empty();
}

struct BusOwnerWatch::Watching {
  std::string owner;
  std::string rule;
  dbus1::SignalQueue signals{kQueued};
  dbus1::OneShot ended;
};

std::string BusOwnerWatch::departureRule(const std::string& owner) {
  return dbus1::matchRule(kBusName, kOwnerChanged,
                          {{"sender", kBusName}, {"path", kBusPath}, {"arg0", owner}});
}

BusOwnerWatch::~BusOwnerWatch() {
  Unwatch();
  threads_.Wait();
}

dbus1::Err BusOwnerWatch::Watch(const std::string& owner, std::function<void()> gone) {
  Unwatch();
  auto w = std::make_shared<Watching>();
  w->owner = owner;
  w->rule = departureRule(owner);
  // The queue first, then the match: nothing the match brings can come before its reader.
  conn_->Signal(w->signals);
  // The bus answers one connection's calls in order: once NameHasOwner is answered the
  // match is in place, so a departure before it shows in the answer, one after it in a
  // signal. Both calls go out together (one round trip).
  dbus1::Object bus = conn_->BusObject();
  dbus1::CallQueue done(2);
  auto add = bus.Go("org.freedesktop.DBus.AddMatch", 0, done, dbus1::Args(w->rule));
  auto has = bus.Go("org.freedesktop.DBus.NameHasOwner", 0, done, dbus1::Args(owner));
  for (int answered = 0; answered < 2; ++answered) (void)conn_->Await(done);
  bool present = false;
  dbus1::Err err = add->Err;
  if (!err) err = has->Store(present);
  if (err) {
    end(w);
    return err;
  }
  {
    std::lock_guard lock(mu_);
    current_ = w;
  }
  if (!threads_.Go([w, goneAlready = !present, gone = std::move(gone)] { await(w, goneAlready, gone); })) {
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
  if (w) end(w);
}

void BusOwnerWatch::end(const std::shared_ptr<Watching>& w) {
  w->ended.Fire();
  conn_->RemoveSignal(w->signals);
  // Not waited for: the bus drops the rule before it reads anything this connection sends
  // after it (a new watch's AddMatch).
  auto call = conn_->BusObject().Call("org.freedesktop.DBus.RemoveMatch", dbus1::FlagNoReplyExpected,
                                      dbus1::Args(w->rule));
  if (call->Err) log.Warningf("remove the match for %s: %s", w->owner, call->Err.message());
}

void BusOwnerWatch::await(const std::shared_ptr<Watching>& w, bool goneAlready, const std::function<void()>& gone) {
  for (bool left = goneAlready; !left;) {
    std::optional<dbus1::Signal> signal;
    std::optional<std::monostate> none;
    auto got = dbus1::Select({w->signals.Recv(signal), w->ended.Done().Recv(none)});
    if (got.index != 0 || !got.ok) return;  // the watch ended, or the connection did
    left = saysOwnerLeft(*signal, w->owner);
  }
  if (!w->ended.Fired()) gone();
}

}  // namespace zv
