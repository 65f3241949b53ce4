// A signal subscription bound to its sender: what Conn::Subscribe returns.
//
// The connection hands a subscription's queue only the signals that meet its rule
// (match.h). A rule that names a sender other than the bus (a well-known name such as
// "com.example.Service", or a unique name) is met only by the unique name that owns that
// name now: the connection follows the owner through the bus's own NameOwnerChanged
// signals (matched before the owner was asked for, so no change is missed) and
// GetNameOwner. A signal from anyone else (a forged one, unicast or broadcast, or one the
// previous owner sent after it lost the name) reaches no queue.
//
// The handle is RAII: destroying it (or Cancel) stops the routing and removes the rules
// from the bus (RemoveMatch, without waiting for the answer). The queue itself stays the
// caller's; the connection closes it when the connection closes.
#pragma once

#include <memory>
#include <string>

#include "dbus1/conn/match.h"
#include "dbus1/export/handler.h"
#include "dbus1/sync/chan.h"
#include "dbus1/sync/oneshot.h"

namespace dbus1 {

class Conn;
class connImpl;
struct signalRoute;  // the connection's own

class Subscription {
 public:
  Subscription() = default;  // no subscription
  Subscription(Subscription&& o) noexcept = default;
  Subscription& operator=(Subscription&& o) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Cancel(); }

  explicit operator bool() const { return route_ != nullptr; }
  const MatchRule& Rule() const;
  // The queue the signals go to (the one given to Subscribe).
  const Chan<Signal>& Signals() const;
  // Fires when an owner of the rule's sender leaves the bus (the service went away or was
  // replaced), for a client to stop waiting: in a Select, after the signal queue, so that
  // the signals the owner sent before it left are taken first:
  //   std::optional<Signal> s; std::optional<std::monostate> gone;
  //   Select({sub.Signals().Recv(s), sub.OwnerLost().Done().Recv(gone)});
  // Never fires for a rule without such a sender. Signals of a later owner still come.
  const OneShot& OwnerLost() const;
  // The unique name that owns the rule's sender now; empty when none does (or the rule
  // names no sender to track).
  std::string Owner() const;
  // Stops routing to the queue and removes the rules from the bus; nothing once done.
  void Cancel();

 private:
  friend class connImpl;
  Subscription(std::weak_ptr<Conn> conn, std::shared_ptr<signalRoute> route)
      : conn_(std::move(conn)), route_(std::move(route)) {}

  std::weak_ptr<Conn> conn_;
  std::shared_ptr<signalRoute> route_;
};

}  // namespace dbus1
