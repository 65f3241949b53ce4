/*
 * Posts each signal read to the queues of the routes whose rule it meets, judging senders by the
 * owner recorded for each route. That owner comes from two sources, the bus's answer to an owner
 * question and its NameOwnerChanged signals. One lock guards the routes and the questions; two
 * atomic counts let the reader skip it when there are none.
 */
#include "signal_routes.h"

#include <mutex>
#include <optional>

#include "dbus1/wire/headers.h"

namespace dbus1 {

namespace {

std::string_view field(const Message& msg, HeaderField f) { return msg.Headers.text(f).value_or(std::string_view()); }

// The string body value `i`, or none.
std::optional<std::string_view> stringArg(const Message& msg, size_t i) {
  if (i >= msg.Body.size() || msg.Body[i].empty() || msg.Body[i].type() != types::string()) return std::nullopt;
  return std::string_view(msg.Body[i].str());
}

}  // namespace

Signal signalOf(const Message& msg) {
  std::string iface = headerText(msg, FieldInterface);
  iface += '.';
  iface += field(msg, FieldMember);
  return Signal{headerText(msg, FieldSender), headerPath(msg, FieldPath), std::move(iface), msg.Body, msg.FDs,
                msg.Serial()};
}

void signalRoutes::add(const std::shared_ptr<signalRoute>& r) {
  std::unique_lock<std::shared_mutex> lk(mu);
  if (closed) {
    // Checked under the lock closeAll takes, so a route added too late still gets its queue
    // closed.
    r->queue.close();
    return;
  }
  routes.push_back(r);
  count.store(routes.size());
}

void signalRoutes::remove(const std::shared_ptr<signalRoute>& r) {
  std::unique_lock<std::shared_mutex> lk(mu);
  // Backwards, so an erase does not shift entries still to be looked at.
  for (size_t i = routes.size(); i-- > 0;)
    if (routes[i] == r) routes.erase(routes.begin() + static_cast<long>(i));
  count.store(routes.size());
  for (auto it = ownerQuestions.begin(); it != ownerQuestions.end();) {
    if (it->second.lock() == r)
      it = ownerQuestions.erase(it);
    else
      ++it;
  }
  questions.store(ownerQuestions.size());
}

void signalRoutes::expectOwner(uint32_t serial, const std::shared_ptr<signalRoute>& r) {
  std::unique_lock<std::shared_mutex> lk(mu);
  ownerQuestions[serial] = r;
  questions.store(ownerQuestions.size());
}

void signalRoutes::noteReply(const Message& msg) {
  // Most replies answer no owner question and stop here, without the lock. A question is counted
  // before its call is sent, so its answer cannot slip past.
  if (questions.load() == 0) return;
  std::optional<uint32_t> serial = msg.Headers.number(FieldReplySerial);
  if (!serial || field(msg, FieldSender) != kBusName) return;
  std::unique_lock<std::shared_mutex> lk(mu);
  auto it = ownerQuestions.find(*serial);
  if (it == ownerQuestions.end()) return;
  // Questions hold routes weakly: if the route has gone, the answer is dropped.
  std::shared_ptr<signalRoute> r = it->second.lock();
  ownerQuestions.erase(it);
  questions.store(ownerQuestions.size());
  if (!r) return;
  std::lock_guard<std::mutex> olk(r->ownerMu);
  if (msg.Type == TypeMethodReply) {
    if (auto owner = stringArg(msg, 0)) r->owner = *owner;
  } else if (field(msg, FieldErrorName) == "org.freedesktop.DBus.Error.NameHasNoOwner") {
    r->owner.clear();
  }
}

void signalRoutes::noteOwnerChange(const Message& msg) {
  auto name = stringArg(msg, 0), oldOwner = stringArg(msg, 1), newOwner = stringArg(msg, 2);
  if (!name || !oldOwner || !newOwner) return;
  std::unique_lock<std::shared_mutex> lk(mu);
  for (const auto& r : routes) {
    if (!r->rule.TracksSender() || r->rule.Sender != *name) continue;
    std::lock_guard<std::mutex> olk(r->ownerMu);
    // With owner ":1.5", a change from ":1.5" to "" fires ownerLost and clears the owner; a first
    // owner, with an empty old name, fires nothing.
    if (!oldOwner->empty() && *oldOwner == r->owner) r->ownerLost.Fire();
    r->owner = *newOwner;
  }
}

void signalRoutes::route(const Message& msg) {
  if (count.load() == 0) return;
  if (field(msg, FieldSender) == kBusName && field(msg, FieldInterface) == kBusName &&
      field(msg, FieldMember) == "NameOwnerChanged")
    noteOwnerChange(msg);
  // Taken only after noteOwnerChange, which needs the same lock exclusively and would deadlock
  // under this one.
  std::shared_lock<std::shared_mutex> lk(mu);
  std::optional<Signal> s;  // made once, for the first route the signal meets
  for (const auto& r : routes) {
    // The owner is read without ownerMu: its writers hold `mu` exclusively, which the shared lock
    // keeps out.
    if (!MatchesSignal(r->rule, msg, r->owner)) continue;
    if (!s) s = signalOf(msg);
    r->queue.post(*s);  // a full queue takes it once it has room; reading goes on
  }
}

void signalRoutes::closeAll() {
  std::unique_lock<std::shared_mutex> lk(mu);
  closed = true;
  for (const auto& r : routes) r->queue.close();
  routes.clear();
  count.store(0);
  ownerQuestions.clear();
  questions.store(0);
}

}  // namespace dbus1
