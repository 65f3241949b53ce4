// The device guards and Claim.
#include <thread>

#include "access.h"
#include "demo.h"
#include "device.h"
#include "errors.h"
#include "func_name.h"
#include "lid_state.h"
#include "logger.h"

namespace zv {

namespace {
constexpr int kRecoveryWaitMs = 500;
}

bool Demo::isDevNormal() {
  log.Debugf("'%s' enter.", runFuncName());
  const int enrolling = zv_get_enroll_state();
  log.Debugf("zv_still_in_enroll_mode=%d", enrolling);
  if (enrolling == 1) {
    // An enrollment is running or was left unfinished: stop it. A running handler gets the
    // stop repeated until it has ended (one stop between two of its steps would be lost).
    const auto stop = [this] {
      if (enrollWorking.Get()) {
        stopAndWait(enrollWorking, stop_enroll);
      } else {
        stop_enroll();
      }
    };
    if (zr_get_lid_state(env.device.lid_paths) == 1) {
      log.Debugf("lid off!!!!!!");
      stop();
      env.device.sleep_ms(kRecoveryWaitMs);
      log.Debugf("lid off wait leave");
    } else {
      stop();
      log.Debugf("wait 500ms");
      env.device.sleep_ms(kRecoveryWaitMs);
    }
  }
  return (State.load() & 1) != 0;
}

bool Demo::isDevClaimed() const {
  log.Debugf("'%s' enter.", runFuncName());
  return (State.load() & 2) != 0;
}

int Demo::claim() {
  log.Debugf("'%s' enter.", runFuncName());
  int ret = zr_claim(&env.device);
  log.Debugf("cliamed ret='%d' .", ret);
  return ret;
}

dbus1::Err Demo::canEnrollOrVerify() {
  log.Debugf("'%s' enter.", runFuncName());
  const bool normal = isDevNormal();
  if (normal && isDevClaimed()) return {};
  if (normal) {
    log.Debugf("can  claim here");
    return errTypeUnClaimed;
  }
  log.Debugf("here1");
  return errTypeAbnormal;
}

dbus1::Err Demo::Claim(const dbus1::Message& call, const std::string& id, bool cliamed) {
  log.Debugf("'%s' enter.", runFuncName());
  log.Debugf("id: %s, claimed: %s", id, cliamed ? "true" : "false");
  const Caller caller = callerOf(call);
  if (!cliamed) {
    // A release: the owner's, or root's (to free a sensor held by a stuck client).
    const bool root = callerIsRoot(caller);
    return changeClaim(caller.name, 0, id, false, !root);
  }
  // The cheap refusals first: nobody is asked for a password for a sensor in use. The
  // guard's enrollment recovery (isDevNormal) would stop the owner's enrollment: a claim
  // that cannot succeed sets it off only for root.
  if (isDevClaimed() && !callerIsRoot(caller)) return errTypeClaimed;
  if (isDevClaimed() || !isPathComponent(id)) return changeClaim(caller.name, 0, id, true, false);
  auto [uid, refused] = access ? access->Permit(caller, id, Scope::Verify) : std::pair<uint32_t, dbus1::Err>{};
  if (refused) return refused;
  return changeClaim(caller.name, uid, id, true, false);
}

dbus1::Err Demo::changeClaim(const std::string& caller, uint32_t uid, const std::string& id, bool cliamed, bool ownersOnly) {
  if (!cliamed && ownersOnly) {
    // Before the guard below, whose enrollment recovery would stop the owner's enrollment.
    std::lock_guard lock(stateLocker);
    if (isDevClaimed() && claimOwner != caller) return errNotClaimOwner;
  }
  if (!isDevNormal()) return errTypeAbnormal;
  if (cliamed) {
    if (isDevClaimed()) return errTypeClaimed;
    if (!isPathComponent(id)) return errTypeArgs;
  } else if (!isDevClaimed()) {
    return errTypeUnClaimed;
  }
  int32_t before = 0, after = 0;
  {
    std::lock_guard lock(stateLocker);
    isStateLocked.fetch_add(1);
    before = State.load();
    // Checked again under the lock: two claims must not both open the sensor.
    dbus1::Err refused;
    if (cliamed && isDevClaimed()) {
      refused = errTypeClaimed;
    } else if (!cliamed && !isDevClaimed()) {
      refused = errTypeUnClaimed;
    } else if (!cliamed && ownersOnly && claimOwner != caller) {
      refused = errNotClaimOwner;
    } else if (cliamed) {
      if (claim() == 0) {
        State.fetch_or(2);
        setCurID(id);
        claimUid = uid;
        watchOwner(caller);
      }
    } else {
      // A capture blocked in the library would outlive the device it waits on, and no
      // stop could reach it afterwards: end every handler first, and keep new ones off the
      // sensor until it is closed.
      for (;;) {
        stopAndWait(verifyWorking, stop_verify);
        stopAndWait(enrollWorking, stop_enroll);
        if (captureLocker.try_lock()) break;
        std::this_thread::sleep_for(env.stopPoll);  // a handler that has just ended lets go
      }
      std::lock_guard capture(captureLocker, std::adopt_lock);
      if (unclaim() == 0) {
        State.fetch_and(~2);
        setCurID("");
        unwatchOwner();
      }
    }
    isStateLocked.store(0);
    after = State.load();
    if (refused) return refused;
  }
  // The property is declared as announcing its changes: proxies that cache it follow.
  if (after != before) {
    if (dbus1::Err e = srv->PropertyChanged("State", dbus1::toValue(after)))
      log.Warningf("Failed to announce the state: %s", e.message());
  }
  log.Debugf("Device state: %d", after);
  return {};
}

}  // namespace zv
