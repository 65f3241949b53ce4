// Watching the owner of a claim: the bus says when the connection that made it has left.
//
// The device object holds a claim for one bus connection (its unique name). When that
// connection leaves the bus (its process ended, was killed, or closed it), the claim ends
// with it (demo_owner.cpp). `OwnerWatch` is what tells it; `BusOwnerWatch` asks the bus
// (bus_owner_watch.h), tests give their own.
#pragma once

#include <functional>
#include <string>

#include "dbus1/base/err.h"
#include "dbus1/export/handler.h"

namespace zv {

class OwnerWatch {
 public:
  virtual ~OwnerWatch() = default;
  // Watches `owner` (a unique name such as ":1.42") in place of any earlier watch. `gone`
  // runs once, on a thread of the watch's own, when `owner` has left the bus, also when it
  // had left before the watch was in place. An error: the watch could not be started;
  // nothing is watched.
  [[nodiscard]] virtual dbus1::Err Watch(const std::string& owner, std::function<void()> gone) = 0;
  // Ends the watch, if any: its `gone` does not run from now on (one already running
  // finishes). Does not wait; safe from `gone` itself.
  virtual void Unwatch() = 0;
};

// Whether `signal` says that the connection `owner` has left the bus: NameOwnerChanged
// (owner, owner, "") sent by the bus itself. Anyone may send a signal of that name to
// anyone, the daemon included (unicast); only the bus's own counts.
bool saysOwnerLeft(const dbus1::Signal& signal, const std::string& owner);

}  // namespace zv
