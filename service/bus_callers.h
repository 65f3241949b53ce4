// The callers as the message bus knows them: the uid of each unique name
// (GetConnectionUnixUser), kept while the name is on the bus, and who is told when a
// name leaves.
//
// The daemon runs in a sandbox that hides /proc and maps users, so the socket's
// credentials say nothing useful: the bus's answer is the one that counts. Unique names
// are never reused on a bus, so a kept uid is right as long as it is kept; an entry leaves
// with its name (the bus's NameOwnerChanged with an empty new owner, through one
// subscription made at the first caller and read by a thread started with the service),
// and all of them at once past kMaxKept. Without that thread nothing is kept: each call
// asks the bus.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "access.h"
#include "dbus1/conn/conn.h"
#include "dbus1/conn/subscription.h"
#include "dbus1/sync/oneshot.h"
#include "task_group.h"

namespace zv {

class BusCallers : public CallerUids {
 public:
  explicit BusCallers(dbus1::ConnPtr conn) : conn_(std::move(conn)), signals_(kQueued) {}
  // Starts the thread that reads the departures (at start-up: a call must not need a
  // thread of its own to be answered). An error: no thread; nothing will be kept.
  [[nodiscard]] dbus1::Err Start();
  // Ends the subscription and waits for its thread.
  ~BusCallers() override;
  BusCallers(const BusCallers&) = delete;
  BusCallers& operator=(const BusCallers&) = delete;

  // The uid the bus gives for `name`, kept until the name leaves. An empty name (a
  // connection without a bus) or no answer within kAskBound is an error.
  std::pair<uint32_t, dbus1::Err> UidOf(const std::string& name) override;

  // Runs `left` once, on the departures' thread, when `name` leaves the bus, as long as
  // the returned handle is held. Names asked about with UidOf are followed.
  [[nodiscard]] std::shared_ptr<void> OnDeparture(const std::string& name, std::function<void()> left);

  // How many names are kept (for tests).
  size_t kept() const;

  static constexpr std::chrono::seconds kAskBound{5};
  static constexpr size_t kMaxKept = 4096;
  static constexpr size_t kQueued = 64;

 private:
  struct Entry {
    uint32_t uid = 0;
    bool known = false;  // false while the bus is being asked
  };
  struct Listener {
    std::string name;
    std::function<void()> left;
  };
  // The subscription to departures, made once; an error when the bus does not take it or
  // no thread reads it.
  dbus1::Err follow();
  void run();
  void departed(const std::string& name);

  dbus1::ConnPtr conn_;
  std::mutex followMu_;  // one subscription at a time
  mutable std::mutex mu_;
  std::map<std::string, Entry> kept_;                        // mu_
  std::multimap<std::string, std::weak_ptr<Listener>> listeners_;  // mu_
  dbus1::Subscription departures_;  // followMu_
  std::atomic<bool> reading_{false};
  dbus1::SignalQueue signals_;
  dbus1::OneShot ended_;
  TaskGroup thread_;
};

}  // namespace zv
