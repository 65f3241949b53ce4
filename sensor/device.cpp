/*
 * Opens, closes and queries the single sensor held in zr_context. Claiming initializes the
 * library, opens a matching device and, for a MOC module, brings the chip in step with the
 * template store, retrying the whole sequence on failure. The other calls read the device pointer
 * and refuse to run while it is null; unclaim closes the device and shuts the library down.
 */
#include "device.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "lid_state.h"
#include "template_store.h"
#include "zr_log.h"

zr_context_t zr_context;
std::atomic<int> zv_still_in_enroll_mode{0};

namespace {

constexpr int kNoDevice = -12;
constexpr int kRetryWaitMs = 1000;
// The lines of claim's helpers carry claim's name.
constexpr const char* kClaimTag = "claim";

const zr_device_env_t kDefaultEnv = {
    ZR_TEMPLATE_ROOT,
    {kZrLidPaths[0], kZrLidPaths[1]},
    zv_msleep,
    nullptr,  // standard output
};

// Makes the chip's template store agree with the store at `dir`.
int tpls_data_sync(const char* dir) {
  if (zr_context.dev.load() == nullptr) {
    ZR_LOG("Null pointer");
    return kNoDevice;
  }
  fp_template_t* set = tpls_data_load(dir);
  int r = fp_template_data_sync(set->fp_data_list);
  tpls_data_free(set);
  return r;
}

// Opens the first device of this sensor's driver; true when it is open and in step
// with the store. Leaves no device open on failure.
bool open_once(const zr_device_env_t* env) {
  fp_dscv_dev** devs = fp_discover_devs();
  if (devs == nullptr) {
    ZR_LOG_AS(kClaimTag, "could not discover devices");
    return false;
  }
  fp_dev* opened = nullptr;
  // Stops at the first device that opens. One with the right driver that fails to open is logged
  // and the search goes on.
  for (int i = 0; devs[i] != nullptr && opened == nullptr; ++i) {
    fp_driver* drv = fp_dscv_dev_get_driver(devs[i]);
    if (fp_driver_get_driver_id(drv) != ZR_DRIVER_ID) continue;
    opened = fp_dev_open(devs[i]);
    if (opened == nullptr) ZR_LOG_AS(kClaimTag, "could not open device (driver %s)", fp_driver_get_full_name(drv));
  }
  // Comes before the check below, so the list is released whether or not a device was opened.
  fp_dscv_devs_free(devs);
  if (opened == nullptr) return false;

  // Stored before the sync, because tpls_data_sync refuses to run while the pointer is null.
  zr_context.dev.store(opened);
  zr_context.module_type.store(fp_get_module_type());
  zr_context.sample_times.store(0);
  // Only a MOC module goes through the chip sync; for others an open device is enough.
  if (zr_context.module_type.load() != MOC) return true;

  snprintf(zr_context.store_path, sizeof zr_context.store_path, "%s", env->store_root);
  if (tpls_data_sync(zr_context.store_path) == 0) return true;
  ZR_LOG_AS(kClaimTag, "failed to sync with mcu templates.");
  fp_dev_close(opened);
  zr_context.dev.store(nullptr);
  return false;
}

}  // namespace

const zr_device_env_t* zr_device_default_env(void) { return &kDefaultEnv; }

int zr_claim(const zr_device_env_t* env) {
  FILE* out = env->out != nullptr ? env->out : stdout;
  // A closed lid is only logged; the claim goes ahead.
  if (zr_get_lid_state(env->lid_paths) == 1) ZR_LOG_AS(kClaimTag, "lid is closed1");
  if (fp_init() < 0) {
    ZR_LOG_AS(kClaimTag, "failed to initialize libfprint");
    return -1;
  }
  // With 5 retries this makes up to six attempts, with a wait of 1000 ms between them, so a claim
  // that fails each time waits about five seconds.
  for (int retry = 0;; ++retry) {
    if (open_once(env)) return 0;
    // Pairs with the fp_init before this attempt; the library is initialized again before the next
    // one.
    fp_exit();
    if (retry == ZR_CLAIM_RETRIES) {
      ZR_LOG_AS(kClaimTag, "could not open the sensor after %d retries", ZR_CLAIM_RETRIES);
      return -1;
    }
    env->sleep_ms(kRetryWaitMs);
    fprintf(out, "retry claied=%d", ZR_CLAIM_RETRIES);
    // The text has no line break, so a line-buffered stream would otherwise hold it back.
    fflush(out);
    if (fp_init() < 0) {
      ZR_LOG_AS(kClaimTag, "failed to initialize libfprint");
      return -1;
    }
  }
}

int claim(void) { return zr_claim(&kDefaultEnv); }

int unclaim(void) {
  // The exchange lets only one of two concurrent calls get the pointer, so the device is closed
  // once and the other call returns -12.
  fp_dev* dev = zr_context.dev.exchange(nullptr);
  if (dev == nullptr) {
    ZR_LOG("Null pointer");
    return kNoDevice;
  }
  fp_dev_close(dev);
  fp_exit();
  return 0;
}

int stop_enroll(void) {
  fp_dev* dev = zr_context.dev.load();
  if (dev == nullptr) {
    ZR_LOG("Null pointer");
    return kNoDevice;
  }
  // The flag and counter are set before the wake-up, so the released capture step already finds
  // the enrollment marked as stopped.
  zv_still_in_enroll_mode.store(0);
  zr_context.sample_times.store(-1);
  fp_async_enforce_exit(dev);
  return 0;
}

int stop_verify(void) {
  fp_dev* dev = zr_context.dev.load();
  if (dev == nullptr) {
    ZR_LOG("Null pointer");
    return kNoDevice;
  }
  // Unlike stop_enroll, this leaves the enrollment flag and sample counter alone.
  fp_async_enforce_exit(dev);
  return 0;
}

int get_nr_enroll_stages(void) {
  fp_dev* dev = zr_context.dev.load();
  if (dev == nullptr) {
    ZR_LOG("Null pointer");
    return kNoDevice;
  }
  return fp_dev_get_nr_enroll_stages(dev);
}

int get_tpls_registered_number(uint8_t* registered_template_number) {
  // A null output pointer gets the same result as a missing sensor.
  if (zr_context.dev.load() == nullptr || registered_template_number == nullptr) {
    ZR_LOG("Null pointer");
    return kNoDevice;
  }
  *registered_template_number = 0;
  if (zr_context.module_type.load() != MOC) return 0;
  return fp_template_registered_number(registered_template_number);
}

int zv_get_enroll_state(void) { return zv_still_in_enroll_mode.load(); }

void zv_msleep(int ms) {
  // Zero or a negative time returns at once.
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
