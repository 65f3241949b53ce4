// The device object: the sensor as the bus sees it.
//
// It holds the device state, the id of the user who claimed the sensor and the busy
// records of the two background operations. Its bus methods run on bus-call tasks of
// their own, concurrently with each other and with the handlers:
//
//   Claim, the guards      demo_claim.cpp
//   the claim's owner      demo_owner.cpp
//   enrollment             enroll.cpp
//   verification           verify.cpp
//   stored fingers         fingers.cpp
//
// Locks: `stateLocker` is taken only by Claim and the two stops, always exclusively, and
// never by a handler (the stops hold it while they wait for one). `curID` has a lock of
// its own, held for no other call. `captureLocker` lets one handler at a time drive the
// sensor library; a handler started while another runs waits for it to end. A release
// stops every handler and closes the sensor holding it.
//
// A claim belongs to the bus connection that made it (its unique name, uid and id): only
// that connection may enroll, verify, stop or release (root may also stop and release
// another's claim). When it leaves the bus, the claim is released as by Claim with false
// (its capture stopped), so that the next claimant finds the sensor free.
//
// Who may act for which id is the Access's to say (access.h), asked before the device's
// locks are taken: the answer may wait for polkit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "dbus1/base/err.h"
#include "dbus1/sync/chan.h"
#include "dbus1/export/export.h"
#include "dbusutil/describe.h"
#include "access.h"
#include "caller.h"
#include "op_working.h"
#include "owner_watch.h"
#include "probe_cache.h"
#include "settings.h"
#include "signal_sink.h"
#include "status_signals.h"
#include "task_group.h"

namespace zv {

class Demo : public dbusutil::Exported<Demo> {
 public:
  // `srv` receives the signals and must outlive the object. `owners` tells when a claim's
  // owner has left the bus; without one a claim lasts until it is released. `access`
  // decides who may act for which id; without one every caller may act for anyone (a
  // connection without a bus, tests).
  explicit Demo(SignalSink* srv, DemoEnv env = {}, std::unique_ptr<OwnerWatch> owners = nullptr,
                std::shared_ptr<Access> access = nullptr);
  // Ends the owner watch, stops a running enrollment or verification and waits for its
  // handler.
  ~Demo();
  Demo(const Demo&) = delete;
  Demo& operator=(const Demo&) = delete;

  // The bus interface's name; empty while the USB probe fails. A probe's result is
  // reused for env.probeReuse (probe_cache.h).
  std::string GetInterfaceName() override;
  // Whether the USB probe finds the sensor (the same reused result).
  bool sensorPresent();
  // The description the bus framework exports it by (ifc.cpp).
  static dbusutil::TypeInfoOf<Demo> Describe();

  // Bus methods. A returned error reaches the caller as a bus error with its text.
  // `call` (filled in by the bus framework, not a bus argument) is the incoming call: its
  // sender is the caller, its flags say whether polkit may ask the caller's user.
  dbus1::Err Claim(const dbus1::Message& call, const std::string& id, bool cliamed);
  dbus1::Err Enroll(const dbus1::Message& call, const std::string& id, const std::string& fingerName);
  dbus1::Err StopEnroll(const dbus1::Message& call);
  dbus1::Err Verify(const dbus1::Message& call, const std::string& fingerName);
  dbus1::Err StopVerify(const dbus1::Message& call);
  dbus1::Err DeleteFinger(const dbus1::Message& call, const std::string& id, const std::string& fingerName);
  dbus1::Err DeleteAllFingers(const dbus1::Message& call, const std::string& id);
  std::tuple<std::vector<std::string>, dbus1::Err> ListFingers(const dbus1::Message& call, const std::string& id);
  dbus1::Err RenameFinger(const dbus1::Message& call, const std::string& id, const std::string& fingerName,
                          const std::string& newName);

 private:
  SignalSink* const srv;
  opWorking enrollWorking;
  opWorking verifyWorking;
  mutable std::mutex curIDLocker;
  std::string curID;
  std::shared_mutex stateLocker;  // only ever taken exclusively

 public:
  // Bus properties, read-only for clients. State is written only by Claim and read
  // without a lock by the guards and by property reads.
  std::string Name = "Norvanta ZV4471";
  int32_t Type = 2;
  std::atomic<int32_t> State{1};  // bit 0 normal, bit 1 claimed
  int32_t Capability = 0;

  // For the operations' callers and tests: the claimed id (as the handlers see it) and
  // whether a handler of each kind is running or queued.
  std::string currentID() const;
  bool enrollBusy() const { return enrollWorking.Get(); }
  bool verifyBusy() const { return verifyWorking.Get(); }

 private:
  // Guards (demo_claim.cpp).
  bool isDevNormal();
  bool isDevClaimed() const;
  int claim();
  dbus1::Err canEnrollOrVerify();
  // Claim's work for `caller` (whose uid is `uid`). With `ownersOnly`, a release happens
  // only while `caller` owns the claim.
  dbus1::Err changeClaim(const std::string& caller, uint32_t uid, const std::string& id, bool cliamed, bool ownersOnly);

  // The caller's rights (demo_access.cpp). `permit` asks the Access (none: allowed);
  // `ownsClaim`, under stateLocker, whether the sensor is claimed by `caller` (else
  // "device not claimed" or errNotClaimOwner); `mayStop` whether `caller` may stop or
  // release what runs now: the claim's owner, root, or anyone while nothing is claimed.
  dbus1::Err permit(const Caller& caller, const std::string& id, Scope scope);
  bool callerIsRoot(const Caller& caller);
  dbus1::Err ownsClaim(const Caller& caller) const;
  dbus1::Err mayStop(const Caller& caller);
  // Whether `caller` owns the claim, `id` (unless empty) is the claimed id, and the Access
  // allows `scope` for it; `claimed` is set to the claimed id.
  dbus1::Err ownerMay(const Caller& caller, const std::string& id, Scope scope, std::string& claimed);
  // Starts `handler` with `working` set, under stateLocker, while `caller` still owns the
  // claim for `claimed` (else the refusal; errNoThread without a thread).
  dbus1::Err startFor(const Caller& caller, const std::string& claimed, opWorking& working, std::function<void()> handler);

  // The claim's owner (demo_owner.cpp), under stateLocker: watched once the claim is made,
  // no longer once it is released.
  void watchOwner(const std::string& owner);
  void unwatchOwner();
  // The owner has left the bus: its claim, if it still holds it, is released.
  void ownerLeft(const std::string& owner);
  void setCurID(std::string id);

  // ListFingers; with `firstOnly` the all-users listing ends at its first finger (fingers.cpp).
  std::tuple<std::vector<std::string>, dbus1::Err> listFingers(const std::string& id, bool firstOnly);

  // Enrollment (enroll.cpp).
  void enrollHandler(std::string fingerName);
  void do_enroll(dbus1::Chan<int> results, std::string path);
  void do_tpls_load();
  void emitEnroll(int code, const std::string& msg);
  // Emits a status signal with the current id; a failure is logged.
  void emitStatus(const StatusSignal& signal, int code, const std::string& msg);

  // Verification (verify.cpp).
  void verifyHandler(std::string fingerName);
  void do_verify(dbus1::Chan<int> results, std::string dir);
  void emitVerify(int code, const std::string& msg);

  // The stops: repeat `stop` until the handlers of `working` have ended.
  void stopAndWait(opWorking& working, int (*stop)(void));

  DemoEnv env;
  ProbeCache probeCache;
  // Set by Claim while it holds stateLocker; ListFingers reports and clears it.
  std::atomic<int> isStateLocked{0};
  // Accepted samples an enrollment needs, read by each enrollment handler at its start.
  std::atomic<int> nr_enroll_stages{0};
  std::mutex captureLocker;
  TaskGroup tasks;
  // The claim's owner: its unique bus name (empty when released or unknown) and uid
  // (stateLocker); the claimed id is curID.
  std::string claimOwner;
  uint32_t claimUid = 0;
  std::unique_ptr<OwnerWatch> owners;
  std::shared_ptr<Access> access;
};

// `{"subcode":n}` and `{"progress":p}`.
std::string subcodeMsg(int subcode);
std::string progressMsg(int progress);

}  // namespace zv
