// What a connection holds for the program while a handle lives: a bus name it owns
// (Conn::OwnName) and an exported interface (Conn::ExportScoped). Destroying the handle
// (or Release) gives it back; a handle outliving its connection has nothing to give back.
// Signal subscriptions are handles of the same kind (subscription.h).
#pragma once

#include <functional>
#include <utility>

#include "dbus1/conn/bus_names.h"
#include "dbus1/wire/name_types.h"

namespace dbus1 {

class connImpl;

// A move-only handle that runs its undo step once: on Release or when destroyed.
class ScopedHandle {
 public:
  ScopedHandle() = default;
  ScopedHandle(ScopedHandle&& o) noexcept : undo_(std::exchange(o.undo_, nullptr)) {}
  ScopedHandle& operator=(ScopedHandle&& o) noexcept {
    if (this != &o) {
      Release();
      undo_ = std::exchange(o.undo_, nullptr);
    }
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() { Release(); }

  // Whether it still holds something.
  explicit operator bool() const { return static_cast<bool>(undo_); }
  // Gives it back now; nothing once done.
  void Release() {
    if (auto undo = std::exchange(undo_, nullptr)) undo();
  }

 protected:
  explicit ScopedHandle(std::function<void()> undo) : undo_(std::move(undo)) {}

 private:
  std::function<void()> undo_;
};

// A bus name asked for with Conn::OwnName. Released (ReleaseName, not waited for) when the
// handle goes: the bus then passes the name to the next in its queue, or drops it.
class OwnedName : public ScopedHandle {
 public:
  OwnedName() = default;
  const BusName& Name() const { return name_; }
  // RequestNameReplyPrimaryOwner, or RequestNameReplyInQueue when the name was asked for
  // without NameFlagDoNotQueue and another connection owns it now.
  RequestNameReply Reply() const { return reply_; }

 private:
  friend class connImpl;
  OwnedName(std::function<void()> undo, BusName name, RequestNameReply reply)
      : ScopedHandle(std::move(undo)), name_(std::move(name)), reply_(reply) {}
  BusName name_;
  RequestNameReply reply_ = RequestNameReply(0);
};

// An interface exported at a path with Conn::ExportScoped; removed when the handle goes.
class ExportHandle : public ScopedHandle {
 private:
  friend class connImpl;
  using ScopedHandle::ScopedHandle;
};

}  // namespace dbus1
