// The one open sensor: opening it through the sensor library when a user claims it,
// closing it on release, the small queries and the stop operations.
//
// Results: 0 success; -1 failure of claim; -12 when no sensor is open (logged as
// "Null pointer").
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <atomic>

#include "fp_extra.h"

// The device record. `dev` is read by the capture steps without a lock; `sample_times`
// is written by the steps and by stop_enroll: both atomic.
struct zr_context_t {
  std::atomic<struct fp_dev*> dev{nullptr};
  std::atomic<int> module_type{MOH};
  // Accepted samples of the running enrollment; 0 at open, -1 after stop_enroll.
  std::atomic<int> sample_times{0};
  // The store directory used for the chip sync at open.
  char store_path[256] = {};
};

extern zr_context_t zr_context;

// 1 while an enrollment step has started and the enrollment has not completed with a
// print or been stopped.
extern std::atomic<int> zv_still_in_enroll_mode;

// Retries of claim after its first attempt, printed in its retry line.
#define ZR_CLAIM_RETRIES 5
// The library's driver id of this sensor.
#define ZR_DRIVER_ID 35

int claim(void);
int unclaim(void);
int stop_enroll(void);
int stop_verify(void);
int get_nr_enroll_stages(void);
// Sets *registered_template_number to 0, then for a MOC module to the number of prints
// the chip holds. Returns 0 or the library's result; -12 without an open sensor (count
// untouched).
int get_tpls_registered_number(uint8_t* registered_template_number);
int zv_get_enroll_state(void);
void zv_msleep(int ms);

// What claim depends on; tests pass their own.
struct zr_device_env_t {
  const char* store_root;        // the chip sync's store (store_path)
  const char* lid_paths[2];      // tried in order
  void (*sleep_ms)(int ms);      // the wait before a retry
  FILE* out;                     // where the retry line goes
};

// The fixed values: ZR_TEMPLATE_ROOT, kZrLidPaths (lid_state.h), zv_msleep, stdout.
const zr_device_env_t* zr_device_default_env(void);

int zr_claim(const zr_device_env_t* env);
