// An OwnerWatch that asks the message bus: a match rule for NameOwnerChanged of the owner's
// unique name, sent by the bus, added while the watch lasts and removed when it ends (an
// idle service is sent nothing about other names), then NameHasOwner, for an owner that
// left before the match was in place.
#pragma once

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

  dbus1::Err Watch(const std::string& owner, std::function<void()> gone) override;
  void Unwatch() override;

  // The match rule for `owner` leaving: NameOwnerChanged from the bus with arg0 = owner.
  static std::string departureRule(const std::string& owner);

 private:
  struct Watching;
  // The watch's thread: waits for the departure (or the end of the watch) and runs `gone`.
  static void await(const std::shared_ptr<Watching>& w, bool goneAlready, const std::function<void()>& gone);
  // Takes the watch's queue off the connection and the match off the bus.
  void end(const std::shared_ptr<Watching>& w);

  dbus1::ConnPtr conn_;
  std::mutex mu_;
  std::shared_ptr<Watching> current_;  // mu_
  TaskGroup threads_;  // one per watch; a finished one is joined when the next starts
};

}  // namespace zv
