// An OwnerWatch that asks the message bus: a subscription (dbus1::Conn::Subscribe) to the
// bus's own NameOwnerChanged for the owner's unique name, held while the watch lasts and
// removed when it ends (an idle service is sent nothing about other names), then
// NameHasOwner, for an owner that left before the rule was in place.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "dbus1/conn/conn.h"
#include "owner_watch.h"
#include "task_group.h"

namespace zv {

class BusOwnerWatch : public OwnerWatch {
 public:
  explicit BusOwnerWatch(dbus1::ConnPtr conn) : conn_(std::move(conn)) {}
  // Ends the watch and waits for its thread (and a `gone` that is running).
  ~BusOwnerWatch() override;
  BusOwnerWatch(const BusOwnerWatch&) = delete;
  BusOwnerWatch& operator=(const BusOwnerWatch&) = delete;

  // Asks the bus on the watch's own thread, so the caller (Claim) does not wait for it;
  // fails only when no thread can be started. A bus that does not take the rule or answer
  // within kAskBound leaves the claim unwatched, with a warning in the log.
  dbus1::Err Watch(const std::string& owner, std::function<void()> gone) override;
  void Unwatch() override;

  // The rule for `owner` leaving: NameOwnerChanged from the bus with arg0 = owner.
  static dbus1::MatchRule departureRule(const std::string& owner);
  // How long the watch's thread waits for the bus's answers.
  static constexpr std::chrono::seconds kAskBound{5};

 private:
  struct Watching;
  // The watch's thread: puts the rule in place, asks whether the owner is still there, then
  // waits for the departure (or the end of the watch) and runs `gone`.
  void run(const std::shared_ptr<Watching>& w, const std::function<void()>& gone);

  dbus1::ConnPtr conn_;
  std::mutex mu_;
  std::shared_ptr<Watching> current_;  // mu_
  TaskGroup threads_;  // one per watch; a finished one is joined when the next starts
};

}  // namespace zv
