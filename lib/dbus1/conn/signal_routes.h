// The connection's signal subscriptions, as the reading thread routes signals to them.
// Only the connection's implementation (conn_impl.h) and Subscription use it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "dbus1/conn/match.h"
#include "dbus1/export/handler.h"
#include "dbus1/sync/chan.h"
#include "dbus1/sync/oneshot.h"
#include "dbus1/wire/message.h"

namespace dbus1 {

// One subscription: its rule, its queue, and the owner of the rule's sender.
struct signalRoute {
  signalRoute(MatchRule rule, Chan<Signal> queue) : rule(std::move(rule)), queue(std::move(queue)) {}
  const MatchRule rule;
  const Chan<Signal> queue;
  // The unique name owning rule.Sender now: written under signalRoutes' lock and ownerMu,
  // read under either.
  std::string owner;
  mutable std::mutex ownerMu;
  OneShot ownerLost;  // fired when an owner of rule.Sender left
};

// The signal a message carries, as handed to queues and signal handlers.
Signal signalOf(const Message& msg);

class signalRoutes {
 public:
  void add(const std::shared_ptr<signalRoute>& r);
  void remove(const std::shared_ptr<signalRoute>& r);
  // `serial` (not sent yet) asks the bus who owns r's sender: its answer sets r's owner
  // where it is read, in order with the bus's NameOwnerChanged signals.
  void expectOwner(uint32_t serial, const std::shared_ptr<signalRoute>& r);
  // The reading thread read a reply or error reply: an answer to an owner question sets
  // the owner (no owner for org.freedesktop.DBus.Error.NameHasNoOwner).
  void noteReply(const Message& msg);
  // The reading thread read a signal: the bus's NameOwnerChanged moves the owners first,
  // then every route whose rule the signal meets gets it (Chan::post, never waiting).
  void route(const Message& msg);
  // The connection closed: every route's queue is closed, and no route is added again.
  void closeAll();

 private:
  void noteOwnerChange(const Message& msg);

  std::shared_mutex mu;
  std::vector<std::shared_ptr<signalRoute>> routes;  // mu
  std::map<uint32_t, std::weak_ptr<signalRoute>> ownerQuestions;  // mu
  std::atomic<size_t> questions{0};  // ownerQuestions.size(), read without the lock
  std::atomic<size_t> count{0};      // routes.size(), read without the lock
  bool closed = false;               // mu
};

}  // namespace dbus1
