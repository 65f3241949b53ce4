// The caller's rights over the device: the Access's answer for an id, and the claim's
// ownership.
#include "access.h"
#include "demo.h"
#include "errors.h"

namespace zv {

// With no Access object the empty Err grants the request. Otherwise only the refusal half of the
// pair matters here; Claim calls the Access itself because it also needs the uid.
dbus1::Err Demo::permit(const Caller& caller, const std::string& id, Scope scope) {
  if (!access) return {};
  return access->Permit(caller, id, scope).second;
}

bool Demo::callerIsRoot(const Caller& caller) { return !access || access->IsRoot(caller); }

// Call with stateLocker held, as ownerMay and startFor do, so that the claim bit and claimOwner
// belong to the same claim.
dbus1::Err Demo::ownsClaim(const Caller& caller) const {
  if (!isDevClaimed()) return errTypeUnClaimed;
  if (claimOwner != caller.name) return errNotClaimOwner;
  return {};
}

dbus1::Err Demo::mayStop(const Caller& caller) {
  {
    std::lock_guard lock(stateLocker);
    if (!isDevClaimed() || claimOwner == caller.name) return {};
  }
  return callerIsRoot(caller) ? dbus1::Err{} : errNotClaimOwner;
}

dbus1::Err Demo::ownerMay(const Caller& caller, const std::string& id, Scope scope, std::string& claimed) {
  {
    std::lock_guard lock(stateLocker);
    if (dbus1::Err e = ownsClaim(caller)) return e;
    claimed = currentID();
  }
  // An empty id stands for the claimed one. The rights check runs after the lock is released,
  // hence the second look in startFor.
  if (!id.empty() && id != claimed) return errOtherClaimId;
  return permit(caller, claimed, scope);
}

dbus1::Err Demo::startFor(const Caller& caller, const std::string& claimed, opWorking& working, std::function<void()> handler) {
  std::lock_guard lock(stateLocker);
  // The claim may have changed hands while polkit was asked.
  if (dbus1::Err e = ownsClaim(caller)) return e;
  if (currentID() != claimed) return errOtherClaimId;
  // Set before the thread starts: a quick handler's closing Set(false) would otherwise be
  // overwritten, leaving the flag on with nothing running.
  working.Set(true);
  if (!tasks.Go(std::move(handler))) {
    working.Set(false);
    return errNoThread;
  }
  return {};
}

}  // namespace zv
