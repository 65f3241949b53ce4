// Enrollment: Enroll starts a handler that runs one enrollment step at a time and
// reports every step and the outcome as EnrollStatus.
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include "capture.h"
#include "dbus1/wire/bridge.h"
#include "demo.h"
#include "device.h"
#include "errors.h"
#include "func_name.h"
#include "logger.h"
#include "template_store.h"

namespace zv {

namespace {
// A chip store holding this many templates takes no more.
constexpr int kChipFull = 10;
constexpr auto kHandlerTick = std::chrono::seconds(1);
}  // namespace

void Demo::emitEnroll(int code, const std::string& msg) { emitStatus(EnrollStatus, code, msg); }

dbus1::Err Demo::Enroll(const dbus1::Message& call, const std::string& id, const std::string& fingerName) {
  log.Debugf("'%s' enter.", runFuncName());
  if (fingerName.empty() || id.empty()) {
    log.Warningf("fingerName==0 or id==0");
    return errTypeArgs;
  }
  if (!isPathComponent(fingerName)) return errTypeArgs;
  // Only the claim's owner, for the claimed id (the enrollment belongs to curID), and
  // before the guard: its enrollment recovery must not be set off by anyone else.
  const Caller caller = callerOf(call);
  std::string claimed;
  if (dbus1::Err e = ownerMay(caller, id, Scope::Enroll, claimed)) return e;
  if (dbus1::Err e = canEnrollOrVerify()) return e;
  dbus1::Err err = startFor(caller, claimed, enrollWorking, [this, fingerName] { enrollHandler(fingerName); });
  if (err.info() == errNoThread.info()) log.Errorf("no thread for the enrollment");
  return err;
}

dbus1::Err Demo::StopEnroll(const dbus1::Message& call) {
  log.Debugf("'%s' enter.", runFuncName());
  if (dbus1::Err e = mayStop(callerOf(call))) return e;
  if (canEnrollOrVerify()) log.Warningf("enroll device is claimed");
  if (enrollWorking.Get()) {
    std::lock_guard lock(stateLocker);
    stopAndWait(enrollWorking, stop_enroll);
  } else {
    log.Warningf("no enroll in process");
  }
  return {};
}

void Demo::enrollHandler(std::string fingerName) {
  std::lock_guard capture(captureLocker);
  log.Debugf("'%s' enter.", runFuncName());
  const std::string path = joinPath({env.storeRoot, currentID(), fingerName});
  nr_enroll_stages.store(get_nr_enroll_stages());
  dbus1::Chan<int> results(0);

  uint8_t registered = 0;
  if (get_tpls_registered_number(&registered) != 0 || registered >= kChipFull) {
    emitEnroll(ENROLL_STATUS_CODE_FAILED, subcodeMsg(ENROLL_STATUS_CODE_FAILED_MSG_FULL));
  } else {
    // Progress counts from this enrollment's first sample.
    zr_context.sample_times.store(0);
    // The user's fingers go to the library before the first step, so a finger that is
    // enrolled already is recognised; the import's result is not used.
    do_tpls_load();

    for (bool done = false; !done;) {
      std::thread step;
      if (!startThread(step, [this, results, path] { do_enroll(results, path); })) {
        // No thread for the step: the enrollment ends as after a library error.
        log.Errorf("no thread for an enrollment step");
        emitEnroll(ENROLL_STATUS_CODE_FAILED, subcodeMsg(ENROLL_STATUS_CODE_FAILED_MSG_UNKNOW));
        break;
      }
      for (;;) {
        std::optional<int> result;
        std::optional<bool> exit;
        auto got = dbus1::SelectFor({results.Recv(result), enrollWorking.exit.Recv(exit)}, kHandlerTick);
        if (got.index < 0) continue;  // the tick only re-arms the wait
        if (got.index == 1) {
          emitEnroll(ENROLL_STATUS_CODE_FAILED, subcodeMsg(ENROLL_STATUS_CODE_FAILED_MSG_UNKNOW));
          done = true;
        } else if (*result == FP_ENROLL_COMPLETE) {
          emitEnroll(ENROLL_STATUS_CODE_COMPLETE, "");
          done = true;
        } else if (*result == FP_ENROLL_FAIL) {
          done = true;  // the step has reported the failure
        }
        break;
      }
      step.join();
    }
  }
  enrollWorking.Set(false);
  log.Debugf("'%s' leave.", runFuncName());
}

void Demo::do_enroll(dbus1::Chan<int> results, std::string path) {
  log.Debugf("'%s' enter.", runFuncName());
  int code = 0;
  int subcode = 0;
  int ret = enroll(path.c_str(), &code, &subcode);
  log.Debugf("code=%d subcode =%d ret=%d", code, subcode, ret);
  if (ret == FP_ENROLL_RETRY_REMOVE_FINGER) {
    // A finger that is enrolled already.
    code = ENROLL_STATUS_CODE_RETRY;
    subcode = ENROLL_STATUS_CODE_RETRY_MSG_EXIST;
    ret = FP_ENROLL_RETRY;
  }
  const bool known = ret == FP_ENROLL_COMPLETE || ret == FP_ENROLL_FAIL || ret == FP_ENROLL_PASS ||
                     (ret >= FP_ENROLL_RETRY && ret <= FP_ENROLL_RETRY_CENTER_FINGER);
  if (ret < 0 || !known) {
    // Stopped, a library error, no sensor, a completion without a print, or a result
    // the library does not define: the handler reports a failure.
    enrollWorking.Exit();
    return;
  }
  if (ret == FP_ENROLL_PASS) {
    const int stages = nr_enroll_stages.load();
    emitEnroll(code, progressMsg(stages > 0 ? subcode * 100 / stages : 0));
  } else if (ret != FP_ENROLL_COMPLETE) {
    log.Debugf("subcode111=%d", subcode);
    emitEnroll(code, subcodeMsg(subcode));
  }
  results.send(ret);
}

void Demo::do_tpls_load() {
  log.Debugf("'%s' enter.", runFuncName());
  tpls_data_import(joinPath({env.storeRoot, currentID()}).c_str());
}

}  // namespace zv
