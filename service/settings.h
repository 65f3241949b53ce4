// The environment a device object works in (the service's bus names: zv4471/device_bus.h).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <initializer_list>

#include "device.h"
#include "template_store.h"
#include "usb_probe.h"

namespace zv {

// The environment variable GOOS, read once (empty when unset).
const std::string& ostype();

// What a device object depends on outside itself. The defaults are the real ones; tests
// give their own store, probe, lid files and sleep.
struct DemoEnv {
  // Every user's fingers: <storeRoot>/<id>/<finger name>.
  std::string storeRoot = ZR_TEMPLATE_ROOT;
  // Chooses the separator of the all-users listing ("windows", "linux", other).
  std::string os = ostype();
  // The USB probe: 0 when the sensor is present.
  int (*probe)(void) = search;
  // How long a probe's result answers for the sensor's presence (0: probe on every
  // question), and the clock that tells (probe_cache.h).
  std::chrono::milliseconds probeReuse{250};
  std::chrono::steady_clock::time_point (*now)() = std::chrono::steady_clock::now;
  // Opening the sensor (its store_root is replaced by storeRoot), the lid files, and the
  // sleep used by the open's retries and by the enroll-mode recovery.
  zr_device_env_t device = *zr_device_default_env();
  // How often a stop operation repeats its stop call while it waits for a handler.
  std::chrono::milliseconds stopPoll{10};
};

// Joins path parts with "/", dropping empty parts and doubled separators.
std::string joinPath(std::initializer_list<std::string_view> parts);

}  // namespace zv
