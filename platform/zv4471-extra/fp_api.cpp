// The exported fp_ calls of the simulated sensor library.
#pragma GCC visibility push(default)
#include "fp_extra.h"
#pragma GCC visibility pop

#include <cstdlib>
#include <cstring>

#include "print_data.h"
#include "sim.h"

struct fp_driver {
  uint16_t id;
  const char* full_name;
};

struct fp_dscv_dev {
  fp_driver* driver;
};

struct fp_dev {
  fp_driver* driver;
};

// finger is 0 in the images of retry and fail events.
struct fp_img {
  uint32_t finger;
};

namespace {

using zvsim::Event;
using zvsim::FailPoint;
using zvsim::Sim;

// The one driver record that the devices point to. It is static, so freeing a list or closing a
// device leaves it alone.
fp_driver g_driver{35, "Zantrovia ZV4471 (simulated)"};

// The image handed back for a capture that took a sample.
void give_image(fp_img** img, uint32_t finger) {
  if (img != nullptr) *img = new fp_img{finger};
}

}  // namespace

extern "C" {

int fp_init(void) {
  Sim& sim = Sim::instance();
  if (sim.take_failure(FailPoint::Init)) return -1;
  sim.set_initialized(true);
  return 0;
}

void fp_exit(void) { Sim::instance().set_initialized(false); }

fp_dscv_dev** fp_discover_devs(void) {
  Sim& sim = Sim::instance();
  // Before fp_init the first test already ends the call, and take_failure is not reached.
  if (!sim.initialized() || sim.take_failure(FailPoint::Discover)) return nullptr;
  // One device and the null end mark; the array and its entry are heap objects that
  // fp_dscv_devs_free releases.
  auto** list = new fp_dscv_dev*[2];
  list[0] = new fp_dscv_dev{&g_driver};
  list[1] = nullptr;
  return list;
}

void fp_dscv_devs_free(fp_dscv_dev** devs) {
  if (devs == nullptr) return;
  for (std::size_t i = 0; devs[i] != nullptr; ++i) delete devs[i];
  delete[] devs;
}

fp_driver* fp_dscv_dev_get_driver(fp_dscv_dev* dev) { return dev != nullptr ? dev->driver : nullptr; }

uint16_t fp_driver_get_driver_id(fp_driver* drv) { return drv != nullptr ? drv->id : 0; }

const char* fp_driver_get_full_name(fp_driver* drv) { return drv != nullptr ? drv->full_name : nullptr; }

fp_dev* fp_dev_open(fp_dscv_dev* ddev) {
  Sim& sim = Sim::instance();
  if (ddev == nullptr || sim.take_failure(FailPoint::Open)) return nullptr;
  // Enrollment progress and the last match live in the one shared Sim, not in the handle. Open and
  // close both drop them, so nothing carries over from an earlier handle.
  sim.reset_enrollment();
  sim.clear_match();
  // Copies the driver pointer, so the discovery list may be freed while the device stays open.
  return new fp_dev{ddev->driver};
}

void fp_dev_close(fp_dev* dev) {
  if (dev == nullptr) return;
  Sim& sim = Sim::instance();
  sim.reset_enrollment();
  sim.clear_match();
  delete dev;
}

int fp_get_module_type(void) { return Sim::instance().module_type(); }

int fp_template_data_sync(fp_print_data** prints) {
  Sim& sim = Sim::instance();
  // On a simulated failure chip_sync is not called, so this call leaves the chip's store as it
  // was.
  if (sim.take_failure(FailPoint::Sync)) return -1;
  sim.chip_sync(prints);
  return 0;
}

int fp_template_data_import(fp_print_data** prints) {
  Sim::instance().import_prints(prints);
  return 0;
}

int fp_template_registered_number(unsigned char* count) {
  if (count == nullptr) return zvsim::kInvalid;
  *count = Sim::instance().chip_count();
  return 0;
}

int fp_dev_get_nr_enroll_stages(fp_dev* dev) {
  if (dev == nullptr) return zvsim::kInvalid;
  return Sim::instance().enroll_stages();
}

// Waits for one event and turns it into a result. Both outputs are nulled first, so an early
// return leaves no stale pointer in them. An error, a fail or an interruption resets the
// enrollment; a retry or a raw result does not, so the next call can go on with it.
int fp_enroll_finger_img(fp_dev* dev, fp_print_data** print_data, fp_img** img) {
  if (print_data != nullptr) *print_data = nullptr;
  if (img != nullptr) *img = nullptr;
  if (dev == nullptr) return zvsim::kInvalid;
  Sim& sim = Sim::instance();
  Event ev;
  if (!sim.wait_event(&ev)) {
    sim.reset_enrollment();
    return zvsim::kInterrupted;
  }
  switch (ev.kind) {
    case Event::Error:
      sim.reset_enrollment();
      return static_cast<int>(ev.value);
    case Event::Result:  // whatever a faulty library might return: no print, no image
      return static_cast<int>(ev.value);
    case Event::Retry:
      give_image(img, 0);
      return static_cast<int>(ev.value);
    case Event::Fail:
      sim.reset_enrollment();
      give_image(img, 0);
      return FP_ENROLL_FAIL;
    case Event::Scan:
      break;
  }
  const auto finger = static_cast<uint32_t>(ev.value);
  give_image(img, finger);
  return sim.enroll_scan(finger, print_data);
}

// match_offset is handed on only for a scan, so the other outcomes leave the caller's value
// untouched and it means something only after FP_VERIFY_MATCH. Error, raw result, retry and fail
// events clear the last match before returning.
int fp_identify_finger_img(fp_dev* dev, fp_print_data** gallery, size_t* match_offset, fp_img** img) {
  if (img != nullptr) *img = nullptr;
  if (dev == nullptr) return zvsim::kInvalid;
  Sim& sim = Sim::instance();
  Event ev;
  if (!sim.wait_event(&ev)) return zvsim::kInterrupted;
  switch (ev.kind) {
    case Event::Error:
    case Event::Result:
      sim.clear_match();
      return static_cast<int>(ev.value);
    case Event::Retry:
      sim.clear_match();
      give_image(img, 0);
      return static_cast<int>(ev.value);
    case Event::Fail:  // an identification has no failure result of its own
      sim.clear_match();
      give_image(img, 0);
      return FP_VERIFY_NO_MATCH;
    case Event::Scan:
      break;
  }
  const auto finger = static_cast<uint32_t>(ev.value);
  give_image(img, finger);
  return sim.identify_scan(finger, gallery, match_offset);
}

int fp_template_data_update(fp_print_data** print, int* index) {
  if (print == nullptr) return zvsim::kInvalid;
  *print = nullptr;
  Sim& sim = Sim::instance();
  if (sim.take_failure(FailPoint::Update)) return -1;
  // Filled on the stack first, so a failure returns with *print null and no print allocated. The
  // heap copy made on success is the caller's, to release with fp_print_data_free.
  fp_print_data refreshed;
  if (!sim.refreshed_match(&refreshed, index)) return -1;
  *print = new fp_print_data(refreshed);
  return 0;
}

void fp_async_enforce_exit(fp_dev* dev) {
  if (dev == nullptr) return;
  Sim::instance().enforce_exit();
}

size_t fp_print_data_get_data(fp_print_data* data, unsigned char** ret) {
  if (ret != nullptr) *ret = nullptr;
  if (data == nullptr || ret == nullptr) return 0;
  auto bytes = zvsim::encode_print(*data);
  // Must come from malloc, because the caller releases the buffer with free(), which does not fit
  // memory from new[].
  auto* buf = static_cast<unsigned char*>(std::malloc(bytes.size()));
  if (buf == nullptr) return 0;
  std::memcpy(buf, bytes.data(), bytes.size());
  *ret = buf;
  return bytes.size();
}

fp_print_data* fp_print_data_from_data(unsigned char* buf, size_t buflen) {
  auto print = zvsim::decode_print(buf, buflen);
  if (!print) return nullptr;
  return new fp_print_data(*print);
}

void fp_print_data_free(fp_print_data* data) {
  // A null is reported to the simulator, and the delete then does nothing. fp_img_free works the
  // same way.
  if (data == nullptr) zvsim::Sim::instance().note_null_free();
  delete data;
}

void fp_img_free(fp_img* img) {
  if (img == nullptr) zvsim::Sim::instance().note_null_free();
  delete img;
}

int create_zantro_usb_plug_thread(void) {
  Sim::instance();  // the simulated sensor needs no watcher; this is just a first use
  return 0;
}

}  // extern "C"
