// Who may call what for whom.
//
// A caller other than root acts for its own user id only (caller.h: its name or its uid),
// with polkit's consent for the kind of operation; for another user's id it needs the
// manage action; the all-users id is root's alone. Root may do anything and is never
// sent to polkit (login, su and sudo do not depend on polkitd). docs/security.md has the
// table.
//
//   Access        what the device object asks (null: no control, as on a direct connection)
//   PolkitAccess  the rules above over a CallerUids (the bus says who the caller is) and an
//                 Authority (polkit says yes or no)
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "caller.h"
#include "dbus1/base/err.h"

namespace zv {

// The polkit actions.
inline constexpr char kActionVerify[] = "com.zezovavaro.fprint.zv4471.verify";
inline constexpr char kActionEnroll[] = "com.zezovavaro.fprint.zv4471.enroll";
inline constexpr char kActionManage[] = "com.zezovavaro.fprint.zv4471.manage";

// The errors of a refusal (bus error names under com.zezovavaro.fprint.zv4471.Error.).
inline constexpr char kErrPermissionDenied[] = "com.zezovavaro.fprint.zv4471.Error.PermissionDenied";
inline constexpr char kErrAuthorizationUnavailable[] = "com.zezovavaro.fprint.zv4471.Error.AuthorizationUnavailable";
inline constexpr char kErrNotClaimOwner[] = "com.zezovavaro.fprint.zv4471.Error.NotClaimOwner";
dbus1::Err permissionDenied(const std::string& why);        // "not authorized: <why>"
dbus1::Err authorizationUnavailable(const std::string& why);  // "authorization unavailable: <why>"
extern const dbus1::Err& errNotClaimOwner;  // "the device is claimed by another caller"
extern const dbus1::Err& errOtherClaimId;   // "the device is claimed for another id"

// The two kinds of operation a user may do for themselves.
enum class Scope {
  Verify,  // Claim, Verify, ListFingers
  Enroll,  // Enroll, DeleteFinger, DeleteAllFingers, RenameFinger
};

class Access {
 public:
  virtual ~Access() = default;
  // Whether `caller` may do an operation of `scope` for `id`; on success the caller's uid.
  // May wait for polkit (bounded): call it without holding the device's locks.
  [[nodiscard]] virtual std::pair<uint32_t, dbus1::Err> Permit(const Caller& caller, const std::string& id, Scope scope) = 0;
  // Whether the bus says the caller is root.
  virtual bool IsRoot(const Caller& caller) = 0;
};

// Who a unique bus name belongs to.
class CallerUids {
 public:
  virtual ~CallerUids() = default;
  [[nodiscard]] virtual std::pair<uint32_t, dbus1::Err> UidOf(const std::string& name) = 0;
};

// Asks the authority (polkit) whether `caller` may do `action`: no error when it may, else
// permissionDenied or authorizationUnavailable.
class Authority {
 public:
  virtual ~Authority() = default;
  [[nodiscard]] virtual dbus1::Err Check(const Caller& caller, std::string_view action) = 0;
};

class PolkitAccess : public Access {
 public:
  PolkitAccess(std::shared_ptr<CallerUids> uids, std::shared_ptr<Authority> authority, UserDb users = UserDb::system());
  std::pair<uint32_t, dbus1::Err> Permit(const Caller& caller, const std::string& id, Scope scope) override;
  bool IsRoot(const Caller& caller) override;

 private:
  std::shared_ptr<CallerUids> uids_;
  std::shared_ptr<Authority> authority_;
  UserDb users_;
};

}  // namespace zv
