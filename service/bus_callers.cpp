#include "bus_callers.h"

#include <optional>
#include <variant>
#include <vector>

#include "dbus1/base/deadline.h"
#include "dbus1/conn/match.h"
#include "dbus1/conn/object.h"
#include "dbus1/sync/chan.h"
#include "logger.h"

namespace zv {

namespace {
constexpr char kBusPath[] = "/org/freedesktop/DBus";

// NameOwnerChanged(name, old, "") from the bus for a unique name: that connection has left.
std::optional<std::string> leftName(const dbus1::Signal& s) {
  if (s.Sender != dbus1::kBusName || s.Body.size() != 3) return std::nullopt;
  for (const dbus1::Value& v : s.Body)
    if (v.type() != dbus1::typeOf<std::string>()) return std::nullopt;
  const std::string& name = s.Body[0].str();
  if (name.empty() || name[0] != ':' || !s.Body[2].str().empty()) return std::nullopt;
  return name;
}
}  // namespace

BusCallers::~BusCallers() {
  ended_.Fire();
  {
    std::lock_guard lock(followMu_);
    departures_.Cancel();
  }
  thread_.Wait();
}

dbus1::Err BusCallers::Start() {
  if (!thread_.Go([this] { run(); })) return dbus1::Err::plain("no thread to follow the callers");
  reading_ = true;
  return {};
}

dbus1::Err BusCallers::follow() {
  if (!reading_) return dbus1::Err::plain("the callers are not followed");
  std::lock_guard lock(followMu_);
  if (departures_) return {};
  const dbus1::MatchRule rule =
      dbus1::MatchRule{dbus1::kBusName, kBusPath, dbus1::kBusName, "NameOwnerChanged", {}}.Arg(2, "");
  auto [sub, err] = conn_->Subscribe(rule, signals_, dbus1::DeadlineIn(kAskBound));
  if (err) return err;
  departures_ = std::move(sub);
  return {};
}

void BusCallers::run() {
  for (;;) {
    std::optional<dbus1::Signal> signal;
    std::optional<std::monostate> none;
    auto got = dbus1::Select({signals_.Recv(signal), ended_.Done().Recv(none)});
    if (got.index != 0 || !got.ok) return;
    if (auto name = leftName(*signal)) departed(*name);
  }
}

void BusCallers::departed(const std::string& name) {
  std::vector<std::shared_ptr<Listener>> told;
  {
    std::lock_guard lock(mu_);
    kept_.erase(name);
    auto [from, to] = listeners_.equal_range(name);
    for (auto it = from; it != to; ++it)
      if (auto l = it->second.lock()) told.push_back(std::move(l));
    listeners_.erase(from, to);
  }
  for (const auto& l : told) l->left();
}

std::pair<uint32_t, dbus1::Err> BusCallers::UidOf(const std::string& name) {
  if (name.empty()) return {0, dbus1::Err::plain("the call came without a sender")};
  {
    std::lock_guard lock(mu_);
    if (auto it = kept_.find(name); it != kept_.end() && it->second.known) return {it->second.uid, {}};
  }
  // The departure rule is in place before the bus is asked: a name that leaves after the
  // answer is reported, one that left before makes the question fail. Without the rule
  // the answer is used once, not kept.
  const bool keep = !follow();
  if (keep) {
    std::lock_guard lock(mu_);
    if (kept_.size() >= kMaxKept) kept_.clear();
    kept_.try_emplace(name);  // a departure from now on removes it
  }
  uint32_t uid = 0;
  auto call = conn_->BusObject().CallUntil(dbus1::DeadlineIn(kAskBound), "org.freedesktop.DBus.GetConnectionUnixUser", 0,
                                           dbus1::Args(name));
  dbus1::Err err = call->Store(uid);
  std::lock_guard lock(mu_);
  auto it = kept_.find(name);
  if (err) {
    if (it != kept_.end() && !it->second.known) kept_.erase(it);
    return {0, err};
  }
  if (it != kept_.end()) it->second = Entry{uid, true};  // else it has left meanwhile
  return {uid, {}};
}

std::shared_ptr<void> BusCallers::OnDeparture(const std::string& name, std::function<void()> left) {
  auto l = std::make_shared<Listener>(Listener{name, std::move(left)});
  std::lock_guard lock(mu_);
  // Drop listeners that are no longer held, so the map does not grow with the calls.
  for (auto it = listeners_.begin(); it != listeners_.end();) it = it->second.expired() ? listeners_.erase(it) : std::next(it);
  listeners_.emplace(name, l);
  return l;
}

size_t BusCallers::kept() const {
  std::lock_guard lock(mu_);
  return kept_.size();
}

}  // namespace zv
