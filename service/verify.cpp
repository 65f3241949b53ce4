// Verification: Verify starts a handler that runs identification steps until one gives a
// match or a no-match, reporting every step as VerifyStatus.
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>

#include "capture.h"
#include "dbus1/wire/bridge.h"
#include "dbus1/wire/wire_rules.h"
#include "demo.h"
#include "device.h"
#include "errors.h"
#include "func_name.h"
#include "logger.h"
#include "zv4471/device_bus.h"

namespace zv {

namespace {
// The matched-id buffer's initial text.
constexpr char kUidPrefill[] = "templates/00000000-0000-0000-0000-000000000000/0000000000";
static_assert(sizeof kUidPrefill == ZR_UID_BUFFER_SIZE);

// The user named by a step's matched-id buffer. The buffer holds the matched template's
// path after "templates/" (cut at 36 characters), so an id shorter than that is followed
// by "/" and the finger name: the user is the part before the first "/". An untouched
// buffer (no sensor) names no user.
std::string matchedUser(const char* uid) {
  std::string text(uid, strnlen(uid, ZR_UID_BUFFER_SIZE));
  if (text == kUidPrefill) return "unknow";
  text = text.substr(0, text.find('/'));
  // The id goes out in VerifyStatus: one that is not UTF-8 cannot name the user there.
  return isPathComponent(text) && dbus1::isValidUtf8(text) ? text : "unknow";
}
}  // namespace

void Demo::emitVerify(int code, const std::string& msg) { emitStatus(VerifyStatus, code, msg); }

dbus1::Err Demo::Verify(const dbus1::Message& call, const std::string& fingerName) {
  log.Debugf("'%s' enter.", runFuncName());
  log.Debugf("fingerName: %s", fingerName);
  if (fingerName.empty()) {
    log.Warningf("fingerName==0");
    return errTypeArgs;
  }
  // Only the claim's owner, and before the guard (its enrollment recovery).
  const Caller caller = callerOf(call);
  std::string claimed;
  if (dbus1::Err e = ownerMay(caller, "", Scope::Verify, claimed)) return e;
  if (dbus1::Err e = canEnrollOrVerify()) return e;
  // Whether there is any finger to verify against: for all users, the first one found
  // tells (the walk of a large store costs as much as loading its gallery).
  auto [fingers, err] = listFingers(claimed, true);
  if (err || fingers.empty()) {
    log.Warningf("'%s' no any finger has enrolled.", runFuncName());
    return dbus1::Err::plain("no any finger has enrolled");
  }
  dbus1::Err started = startFor(caller, claimed, verifyWorking, [this, fingerName] { verifyHandler(fingerName); });
  if (started.info() == errNoThread.info()) log.Errorf("no thread for the verification");
  return started;
}

dbus1::Err Demo::StopVerify(const dbus1::Message& call) {
  log.Debugf("'%s' enter.", runFuncName());
  if (dbus1::Err e = mayStop(callerOf(call))) return e;
  if (auto err = canEnrollOrVerify()) return err;
  if (verifyWorking.Get()) {
    std::lock_guard lock(stateLocker);
    stopAndWait(verifyWorking, stop_verify);
  } else {
    log.Warningf("no verify in process");
  }
  return {};
}

void Demo::verifyHandler(std::string /*fingerName: the gallery is always the whole set*/) {
  std::lock_guard capture(captureLocker);
  log.Debugf("'%s' enter.", runFuncName());
  const std::string id = currentID();
  const std::string dir = id == zv4471::kAllUsersId ? env.storeRoot : joinPath({env.storeRoot, id});
  dbus1::Chan<int> results(0);

  for (bool done = false; !done;) {
    std::thread step;
    if (!startThread(step, [this, results, dir] { do_verify(results, dir); })) {
      // No thread for the step: the verification ends as after a library error.
      log.Errorf("no thread for a verification step");
      emitVerify(VERIFY_STATUS_CODE_FAILED, subcodeMsg(1));
      break;
    }
    std::optional<int> result;
    std::optional<bool> exit;
    auto got = dbus1::Select({results.Recv(result), verifyWorking.exit.Recv(exit)});
    if (got.index == 1) {
      emitVerify(VERIFY_STATUS_CODE_FAILED, subcodeMsg(1));
      done = true;
    } else {
      done = *result == FP_VERIFY_NO_MATCH || *result == FP_VERIFY_MATCH;
    }
    step.join();
  }
  verifyWorking.Set(false);
  log.Debugf("'%s' leave.", runFuncName());
}

void Demo::do_verify(dbus1::Chan<int> results, std::string dir) {
  log.Debugf("'%s' enter.", runFuncName());
  int code = 0;
  int subcode = 0;
  char uid[ZR_UID_BUFFER_SIZE];
  memcpy(uid, kUidPrefill, sizeof uid);
  int ret = verify(dir.c_str(), uid, &code, &subcode);
  if (dir == env.storeRoot) {
    // Every user's fingers: the matched user becomes the current one.
    const std::string matched = matchedUser(uid);
    setCurID(matched);
    log.Debugf("match uid: '%s'", matched);
  }
  const bool known = ret == FP_VERIFY_NO_MATCH || ret == FP_VERIFY_MATCH ||
                     (ret >= FP_VERIFY_RETRY && ret <= FP_VERIFY_RETRY_REMOVE_FINGER);
  if (ret < 0 || !known) {
    // Stopped, a library error, no sensor, or a result the library does not define.
    verifyWorking.Exit();
    return;
  }
  if (ret == FP_VERIFY_NO_MATCH) {
    emitVerify(VERIFY_STATUS_CODE_UNMATCH, "");
  } else if (ret == FP_VERIFY_MATCH) {
    emitVerify(VERIFY_STATUS_CODE_MATCH, "");
  } else {
    emitVerify(code, subcodeMsg(subcode));
  }
  results.send(ret);
}

}  // namespace zv
