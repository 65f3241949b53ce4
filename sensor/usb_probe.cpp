/*
 * Looks through the USB device list for the first device of the vendor and, if it is a sensor
 * product, sends it one command until the reply reports success or the attempts run out. The calls
 * go through a zr_usb_ops_t table, and small owner classes give back the context, list and handle
 * on every return. usb_init_already outlives a search: once it is set, later searches still
 * enumerate and call plug_thread, but no longer open the device.
 */
#include "usb_probe.h"

#include <time.h>

#include <cstring>

#include "fp_extra.h"
#include "usb_ops.h"
#include "zr_log.h"
#include "zr_usb_ids.h"

// Set to 1 once a search has found a device of the vendor, and not reset here.
std::atomic<int> usb_init_already{0};

namespace {

constexpr unsigned char kDefaultEpIn = 0x82;
constexpr unsigned char kDefaultEpOut = 0x01;
constexpr unsigned int kTransferTimeoutMs = 500;
constexpr unsigned int kSettleMs = 10;
constexpr int kAttempts = 3;
constexpr int kReplySize = 64;
constexpr uint8_t kStatusSuccess = 4;
// The probe logs under the name of its public entry, search().
constexpr const char* kSearchTag = "search";
constexpr const char* kWakeupTag = "zv4486_close_remote_wakeup_demo";

void sleep_ms(unsigned int ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep puts the unslept rest back into ts, so a sleep cut short by a signal goes on for
  // what remains, not from the start.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

// Filled by position: the entries must stay in the order of the fields of zr_usb_ops_t.
const zr_usb_ops_t kLibusbOps = {
    libusb_init,
    libusb_exit,
    libusb_get_device_list,
    libusb_free_device_list,
    libusb_get_device_descriptor,
    libusb_open_device_with_vid_pid,
    libusb_claim_interface,
    libusb_get_active_config_descriptor,
    libusb_free_config_descriptor,
    libusb_bulk_transfer,
    libusb_close,
    create_zantro_usb_plug_thread,
    sleep_ms,
};

// Owners of the libusb objects of one probe.
class Context {
 public:
  Context(const zr_usb_ops_t* ops, libusb_context* ctx) : ops_(ops), ctx_(ctx) {}
  ~Context() { ops_->exit(ctx_); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  libusb_context* get() const { return ctx_; }

 private:
  const zr_usb_ops_t* ops_;
  libusb_context* ctx_;
};

class DeviceList {
 public:
  DeviceList(const zr_usb_ops_t* ops, libusb_device** list) : ops_(ops), list_(list) {}
  ~DeviceList() {
    // The 1 also drops the list's reference on each device, so a device taken from the list must
    // not be used after this unless it is referenced elsewhere.
    if (list_ != nullptr) ops_->free_device_list(list_, 1);
  }
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;
  libusb_device* operator[](ssize_t i) const { return list_[i]; }

 private:
  const zr_usb_ops_t* ops_;
  libusb_device** list_;
};

class Handle {
 public:
  Handle(const zr_usb_ops_t* ops, libusb_device_handle* h) : ops_(ops), h_(h) {}
  ~Handle() {
    if (h_ != nullptr) ops_->close(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  libusb_device_handle* get() const { return h_; }

 private:
  const zr_usb_ops_t* ops_;
  libusb_device_handle* h_;
};

bool is_sensor_product(uint16_t pid) { return pid == ZR_USB_PRODUCT_ID_1 || pid == ZR_USB_PRODUCT_ID_2; }

// Sends the remote wake-up command, at most kAttempts times, until the reply's status
// is success. Transfer results are not looked at: the status byte decides.
void close_remote_wakeup(const zr_usb_ops_t* ops, libusb_device* dev, libusb_device_handle* handle) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    unsigned char request[kReplySize];
    unsigned char reply[kReplySize];
    std::memset(request, 0, sizeof request);
    // Cleared on each attempt: when nothing arrives, the status reads 0 instead of an earlier
    // attempt's value, and the attempt counts as failed.
    std::memset(reply, 0, sizeof reply);

    unsigned char ep_in = kDefaultEpIn;
    unsigned char ep_out = kDefaultEpOut;
    zv_get_bulk_ep(ops, dev, &ep_in, &ep_out);

    zr_cmd_buf_t frame{};
    frame.head = 0x02;
    frame.ln[0] = 0x00;
    frame.ln[1] = 0x02;
    frame.cmd = 0x41;
    frame.data = 0x03;
    // XOR of the four bytes after head; with ln, cmd and data lying there in that order, 0x00 ^
    // 0x02 ^ 0x41 ^ 0x03 = 0x40.
    frame.bcc = zr_util_bcc(reinterpret_cast<const uint8_t*>(&frame) + 1, 4);
    std::memcpy(request, &frame, sizeof frame);

    int transferred = 0;
    ops->sleep_ms(kSettleMs);
    ops->bulk_transfer(handle, ep_out, request, sizeof frame, &transferred, kTransferTimeoutMs);
    ops->sleep_ms(kSettleMs);
    // With both transfers timing out, an attempt takes about 10 + 500 + 10 + 500 = 1020 ms, so
    // three hold up search() for some three seconds.
    ops->bulk_transfer(handle, ep_in, reply, kReplySize, &transferred, kTransferTimeoutMs);

    zr_cmd_buf_t answer;
    std::memcpy(&answer, reply, sizeof answer);
    if (answer.cmd == kStatusSuccess) {
      ZR_LOG_AS(kWakeupTag, "%s success\n", kWakeupTag);
      ZR_LOG_AS(kWakeupTag, "'%s' leave.", kWakeupTag);
      return;
    }
    ZR_LOG_AS(kWakeupTag, "'%s' failed(st = %x).\n", kWakeupTag, answer.cmd);
    ZR_LOG_AS(kWakeupTag, "'%s' leave.", kWakeupTag);
  }
}

}  // namespace

uint8_t zr_util_bcc(const uint8_t* data, size_t len) {
  uint8_t bcc = 0;
  for (size_t i = 0; i < len; ++i) bcc ^= data[i];
  return bcc;
}

const zr_usb_ops_t* zr_usb_default_ops(void) { return &kLibusbOps; }

int zv_get_bulk_ep(const zr_usb_ops_t* ops, libusb_device* dev, unsigned char* ep_in, unsigned char* ep_out) {
  *ep_in = kDefaultEpIn;
  *ep_out = kDefaultEpOut;
  libusb_config_descriptor* config = nullptr;
  int r = ops->get_active_config_descriptor(dev, &config);
  if (r != 0 || config == nullptr) return r;
  if (config->bNumInterfaces == 1 && config->interface[0].num_altsetting == 1) {
    const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
    for (int i = 0; i < alt.bNumEndpoints; ++i) {
      const uint8_t address = alt.endpoint[i].bEndpointAddress;
      // The top bit gives the direction: 0x81 becomes the IN endpoint, 0x02 the OUT endpoint, and
      // 0x00, with no endpoint number, changes neither.
      if (address & LIBUSB_ENDPOINT_IN) {
        *ep_in = address;
      } else if ((address & LIBUSB_ENDPOINT_ADDRESS_MASK) != 0) {
        *ep_out = address;
      }
    }
  }
  ops->free_config_descriptor(config);
  return 0;
}

int zr_usb_search(const zr_usb_ops_t* ops) {
  libusb_context* raw_ctx = nullptr;
  int r = ops->init(&raw_ctx);
  if (r < 0) {
    ZR_LOG_AS(kSearchTag, "failed to init libusb1");
    // A failed init still counts as success when an earlier search has found the device.
    return usb_init_already.load() ? 0 : r;
  }
  // Declared before the list and the handle, so it is destroyed after them: libusb_exit must come
  // last.
  Context ctx(ops, raw_ctx);

  libusb_device** raw_list = nullptr;
  ssize_t count = ops->get_device_list(ctx.get(), &raw_list);
  if (count < 0) {
    ZR_LOG_AS(kSearchTag, "couldn't enumerate USB devices, error %d", static_cast<int>(count));
    return static_cast<int>(count);
  }
  DeviceList list(ops, raw_list);

  for (ssize_t i = 0; i < count; ++i) {
    libusb_device* dev = list[i];
    libusb_device_descriptor desc{};
    r = ops->get_device_descriptor(dev, &desc);
    if (r < 0) {
      ZR_LOG_AS(kSearchTag, "failed to get device descriptor");
      return r;
    }
    if (desc.idVendor != ZR_USB_VENDOR_ID) continue;

    // Called on every search that finds the vendor, even when the flag is already set.
    ops->plug_thread();
    // Another product of the vendor also ends the search with 0 and sets the flag; devices further
    // down the list are not looked at.
    if (!is_sensor_product(desc.idProduct) || usb_init_already.load()) {
      usb_init_already.store(1);
      return 0;
    }
    {
      // The inner block closes the handle before the flag is set. A failed open or claim only
      // skips the command: the search still returns 0, and later ones do not try again.
      Handle handle(ops, ops->open_device_with_vid_pid(ctx.get(), desc.idVendor, desc.idProduct));
      if (handle.get() != nullptr && ops->claim_interface(handle.get(), 0) == 0) {
        close_remote_wakeup(ops, dev, handle.get());
      }
    }
    usb_init_already.store(1);
    return 0;
  }
  // No device of the vendor is in the list; the flag stays as it was.
  return -1;
}

int search(void) { return zr_usb_search(zr_usb_default_ops()); }
