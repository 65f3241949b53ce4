/*
 * Decides whether a bus caller may act for an id. Permit turns the bus name into a uid, lets root
 * through, and settles what it can locally before asking the authority about one action. Each
 * refusal is returned as a bus error, and nothing is remembered between calls.
 */
#include "access.h"

#include "dbus1/wire/bus_error.h"
#include "logger.h"
#include "zv4471/device_bus.h"

namespace zv {

dbus1::Err permissionDenied(const std::string& why) {
  return dbus1::NewBusError(kErrPermissionDenied, "not authorized: " + why);
}
dbus1::Err authorizationUnavailable(const std::string& why) {
  return dbus1::NewBusError(kErrAuthorizationUnavailable, "authorization unavailable: " + why);
}

namespace {
const dbus1::Err& forever(const char* text) {
  // Never deleted, so the two references below stay valid even while other statics are destroyed
  // at exit.
  return *new dbus1::Err(dbus1::NewBusError(kErrNotClaimOwner, text));
}
}  // namespace

const dbus1::Err& errNotClaimOwner = forever("the device is claimed by another caller");
const dbus1::Err& errOtherClaimId = forever("the device is claimed for another id");

PolkitAccess::PolkitAccess(std::shared_ptr<CallerUids> uids, std::shared_ptr<Authority> authority, UserDb users)
    : uids_(std::move(uids)), authority_(std::move(authority)), users_(std::move(users)) {}

std::pair<uint32_t, dbus1::Err> PolkitAccess::Permit(const Caller& caller, const std::string& id, Scope scope) {
  auto [uid, err] = uids_->UidOf(caller.name);
  if (err) {
    log.Warningf("cannot tell who %s is: %s", caller.name, err.message());
    // The 0 here is only a filler and equals root's uid: test the error before using the uid.
    return {0, permissionDenied("the caller's user is unknown")};
  }
  if (uid == 0) return {0, {}};
  if (id == zv4471::kAllUsersId) return {uid, permissionDenied("the all-users id is for root only")};
  // A uid without an account is refused here, even for its own number as id; isOwnId also needs
  // the name.
  const auto name = users_.nameOfUid(uid);
  if (!name) {
    log.Warningf("caller %s has uid %u, which no user has", caller.name, uid);
    return {uid, permissionDenied("the caller's user is unknown")};
  }
  // Decided before the store is looked at: a refusal says nothing about the other user.
  const char* action = !isOwnId(users_, uid, *name, id) ? kActionManage
                       : scope == Scope::Verify         ? kActionVerify
                                                        : kActionEnroll;
  if (dbus1::Err refused = authority_->Check(caller, action)) {
    log.Infof("%s (uid %u) refused %s for id %s: %s", caller.name, uid, action, id, refused.message());
    return {uid, refused};
  }
  return {uid, {}};
}

bool PolkitAccess::IsRoot(const Caller& caller) {
  auto [uid, err] = uids_->UidOf(caller.name);
  // BusCallers returns uid 0 along with its errors, so without the err test an unidentified caller
  // would count as root.
  return !err && uid == 0;
}

}  // namespace zv
