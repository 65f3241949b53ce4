// The claim's owner: watched while it holds the claim; when it leaves the bus, the claim
// is released as by Claim with false.
#include "demo.h"
#include "logger.h"

namespace zv {

void Demo::watchOwner(const std::string& owner) {
  claimOwner = owner;
  // A claim made without a bus (a direct connection) or without a watch lasts until it is
  // released, as does one whose owner the bus cannot be asked about.
  if (!owners || owner.empty()) return;
  if (dbus1::Err e = owners->Watch(owner, [this, owner] { ownerLeft(owner); }))
    log.Warningf("cannot watch the claim's owner %s (the claim lasts until released): %s", owner, e.message());
}

void Demo::unwatchOwner() {
  claimOwner.clear();
  if (owners) owners->Unwatch();
}

void Demo::ownerLeft(const std::string& owner) {
  log.Infof("the claim's owner %s has left the bus: releasing the sensor", owner);
  // Refused when the claim has ended or passed to another connection meanwhile.
  if (dbus1::Err e = changeClaim(owner, 0, "", false, true)) log.Debugf("no claim of %s to release: %s", owner, e.message());
}

}  // namespace zv
