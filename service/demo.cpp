// The device object's life, its interface name, curID, and the stop helper.
#include <fmt/format.h>

#include <thread>

#include "demo.h"
#include "device.h"
#include "logger.h"
#include "template_staging.h"
#include "zv4471/device_bus.h"

namespace zv {

Demo::Demo(SignalSink* srv, DemoEnv env, std::unique_ptr<OwnerWatch> owners, std::shared_ptr<Access> access)
    : srv(srv),
      env(std::move(env)),
      probeCache(this->env.probe, this->env.probeReuse, this->env.now),
      owners(std::move(owners)),
      access(std::move(access)) {
  this->env.device.store_root = this->env.storeRoot.c_str();
  // Saves into the store are staged beside it; what a process that ended while saving
  // left there goes now.
  if (int stale = zr_staging_set_root(this->env.storeRoot)) log.Warningf("removed %d unfinished template(s)", stale);
}

Demo::~Demo() {
  // First: a departure being handled still finds the object whole.
  owners.reset();
  while (enrollWorking.Get() || verifyWorking.Get()) {
    if (enrollWorking.Get()) stop_enroll();
    if (verifyWorking.Get()) stop_verify();
    std::this_thread::sleep_for(env.stopPoll);
  }
  tasks.Wait();
}

std::string Demo::GetInterfaceName() { return sensorPresent() ? zv4471::kInterfaceName : ""; }

bool Demo::sensorPresent() { return probeCache.result() == 0; }

std::string Demo::currentID() const {
  std::lock_guard lock(curIDLocker);
  return curID;
}

void Demo::setCurID(std::string id) {
  std::lock_guard lock(curIDLocker);
  curID = std::move(id);
}

void Demo::emitStatus(const StatusSignal& signal, int code, const std::string& msg) {
  std::string name(signal.name);
  dbus1::Err err = srv->Emit(name, dbusutil::signalValues(signal, currentID(), code, msg));
  if (err) log.Warningf("emit %s: %s", name, err.message());
}

void Demo::stopAndWait(opWorking& working, int (*stop)(void)) {
  // A stop reaches only a capture that is blocked now; one that lands between two steps
  // is forgotten, so it is repeated until the handlers have ended.
  while (working.Get()) {
    stop();
    std::this_thread::sleep_for(env.stopPoll);
  }
}

std::string subcodeMsg(int subcode) { return fmt::format(R"({{"subcode":{}}})", subcode); }
std::string progressMsg(int progress) { return fmt::format(R"({{"progress":{}}})", progress); }

}  // namespace zv
