// search() with the real libusb against a virtual USB device (umockdev). Runs under
// umockdev-wrapper; the test answers the device's ioctls itself, so it can count what
// the probe sends and choose the reply status.
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "log_capture.h"
#include "usb_probe.h"
#include "zr_usb_ids.h"

namespace {

// Must agree with the N:, DEVNAME, busnum and devnum lines in device_description(), because plug()
// attaches the ioctl handler to this node by path.
const char* const kDevNode = "/dev/bus/usb/001/004";

// A 16-bit id as it stands in a descriptor's hex dump: low byte first.
std::string le_hex(uint16_t id) {
  // Four hex digits plus the terminating null; 0x12AB comes out as "AB12".
  char out[5];
  std::snprintf(out, sizeof out, "%02X%02X", id & 0xff, id >> 8);
  return out;
}

// The sensor (the configured vendor id) with the given product id on bus 1.
std::string device_description(uint16_t product) {
  // The two ids are spliced into the middle of the descriptor dump, so each must be exactly four
  // digits or the bytes after them shift. In the A: lines the escaped \\n belongs to the
  // attribute's value, while the real newline ends the record.
  return std::string(
             "P: /devices/pci0000:00/0000:00:14.0/usb1/1-3\n"
             "N: bus/usb/001/004\n"
             "E: SUBSYSTEM=usb\n"
             "E: DEVTYPE=usb_device\n"
             "E: DEVNAME=/dev/bus/usb/001/004\n"
             "A: busnum=1\\n\n"
             "A: devnum=4\\n\n"
             "A: speed=12\\n\n"
             "A: bConfigurationValue=1\\n\n"
             "H: descriptors=1201000200000040") +
         le_hex(ZR_USB_VENDOR_ID) + le_hex(product) +
         "0001000000010902200001010080320904000002FF0000000705010240000007058202400000\n";
}

struct Sent {
  unsigned char endpoint;
  std::vector<unsigned char> bytes;
};

// Answers the usbdevfs ioctls of libusb: URBs are completed at once, OUT data recorded,
// IN requests answered with a reply frame carrying `status`.
class VirtualSensor {
 public:
  VirtualSensor() : handler_(umockdev_ioctl_base_new()) {
    // The handler keeps a raw pointer to this object, so the object must stay at its address while
    // ioctls can arrive.
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&VirtualSensor::on_ioctl), this);
  }
  ~VirtualSensor() {
    // URBs that were submitted but not reaped still hold the reference taken in handle().
    for (auto* urb : pending_) g_object_unref(urb);
    g_object_unref(handler_);
  }
  UMockdevIoctlBase* handler() { return handler_; }

  void set_status(uint8_t st) {
    std::lock_guard lock(mu_);
    status_ = st;
  }
  std::vector<Sent> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  int reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  static gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<VirtualSensor*>(self)->handle(client);
  }

  // Each path completes the client exactly once and returns TRUE. A case that breaks out of the
  // switch has failed to resolve client memory and ends in the EIO answer at the bottom.
  gboolean handle(UMockdevIoctlClient* client) {
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* error = nullptr;
    std::lock_guard lock(mu_);
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), &error);
        if (caps == nullptr) break;
        // Zero offers no optional usbdevfs capability, so libusb keeps to the basic requests.
        uint32_t none = 0;
        std::memcpy(caps->data, &none, sizeof none);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_CLAIMINTERFACE:
      case USBDEVFS_RELEASEINTERFACE:
      case USBDEVFS_SETINTERFACE:
      case USBDEVFS_CLEAR_HALT:
      case USBDEVFS_DISCONNECT_CLAIM:
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      case USBDEVFS_SUBMITURB: {
        UMockdevIoctlData* urb_data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
        if (urb_data == nullptr) break;
        auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
        // The URB's buffer is itself a pointer in the client's memory, so it needs a second
        // resolve, at the offset of that field.
        UMockdevIoctlData* buf = umockdev_ioctl_data_resolve(urb_data, offsetof(usbdevfs_urb, buffer),
                                                             static_cast<gsize>(urb->buffer_length), &error);
        if (buf == nullptr) break;
        // The top bit of an endpoint address gives the direction: set means IN, clear means OUT,
        // as in 0x01.
        if (urb->endpoint & 0x80) {
          ++reads_;
          // The last byte is the XOR of bytes 1 to 4: 0x00 ^ 0x02 ^ status ^ 0x03 equals 0x01 ^
          // status, so status 4 gives 0x05.
          const unsigned char reply[6] = {0x02, 0x00, 0x02, status_, 0x03, static_cast<unsigned char>(0x01 ^ status_)};
          // A shorter request gets a cut reply, which keeps the copy inside the buffer; a longer
          // one sees actual_length 6.
          int n = std::min<int>(urb->buffer_length, 6);
          std::memcpy(buf->data, reply, static_cast<size_t>(n));
          urb->actual_length = n;
        } else {
          sent_.push_back({urb->endpoint, std::vector<unsigned char>(buf->data, buf->data + urb->buffer_length)});
          urb->actual_length = urb->buffer_length;
        }
        urb->status = 0;
        // The URB has to outlive this request until a later reap hands it back, so the queue holds
        // its own reference.
        pending_.push_back(G_TYPE_CHECK_INSTANCE_CAST(g_object_ref(urb_data), UMOCKDEV_TYPE_IOCTL_DATA, UMockdevIoctlData));
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY: {
        if (pending_.empty()) {
          // With nothing finished, even the blocking REAPURB gets EAGAIN at once, because waiting
          // here would hold mu_ and keep out the submit that could fill the queue.
          umockdev_ioctl_client_complete(client, -1, EAGAIN);
          return TRUE;
        }
        // The argument points at the caller's URB pointer, which gets the reaped URB.
        UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
        if (slot == nullptr) break;
        // Taken off only after the slot has resolved, so a failed resolve leaves the URB queued.
        // URBs come back in the order of submission.
        UMockdevIoctlData* urb_data = pending_.front();
        pending_.pop_front();
        umockdev_ioctl_data_set_ptr(slot, 0, urb_data);
        // Dropped after the pointer is set, since this may be the last reference.
        g_object_unref(urb_data);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_DISCARDURB:
        // URBs are already complete when submitted, so there is nothing left to cancel.
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return TRUE;
      default:
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
    }
    if (error != nullptr) {
      ADD_FAILURE() << "ioctl emulation: " << error->message;
      g_error_free(error);
    }
    umockdev_ioctl_client_complete(client, -1, EIO);
    return TRUE;
  }

  UMockdevIoctlBase* handler_;
  // Guards the fields below; the handler may run on another thread than the test body.
  std::mutex mu_;
  uint8_t status_ = 4;
  std::vector<Sent> sent_;
  std::deque<UMockdevIoctlData*> pending_;
  int reads_ = 0;
};

class UsbUmockdevTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* preload = std::getenv("LD_PRELOAD");
    ASSERT_TRUE(preload != nullptr && std::strstr(preload, "umockdev") != nullptr) << "run under umockdev-wrapper";
    // The flag is global and outlives a test; left at 1, it would make search() skip the transfer.
    usb_init_already.store(0);
    testbed_ = umockdev_testbed_new();
    ASSERT_TRUE(umockdev_in_mock_environment());
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when there may be no testbed yet.
    if (testbed_ != nullptr) g_object_unref(testbed_);
  }

  // The device must exist before a handler can be attached to its node. A failed assertion here
  // leaves only this helper, and the test body goes on.
  void plug(uint16_t product) {
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(testbed_, device_description(product).c_str(), &error))
        << error->message;
    ASSERT_TRUE(umockdev_testbed_attach_ioctl(testbed_, kDevNode, sensor_.handler(), &error)) << error->message;
  }

  UMockdevTestbed* testbed_ = nullptr;
  VirtualSensor sensor_;
  LogCapture log_;
};

// The checksum follows the same rule as the reply: 0x00 ^ 0x02 ^ 0x41 ^ 0x03 = 0x40.
const std::vector<unsigned char> kFrame = {0x02, 0x00, 0x02, 0x41, 0x03, 0x40};

TEST_F(UsbUmockdevTest, PresentSensorGetsTheCommandOnce) {
  plug(ZR_USB_PRODUCT_ID_1);
  EXPECT_EQ(search(), 0);
  auto sent = sensor_.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].endpoint, 0x01);
  EXPECT_EQ(sent[0].bytes, kFrame);
  EXPECT_EQ(sensor_.reads(), 1);
  EXPECT_TRUE(log_.has("zv4486_close_remote_wakeup_demo", "zv4486_close_remote_wakeup_demo success\n"));
  EXPECT_EQ(usb_init_already.load(), 1);

  // The flag is now set, so a second call reports the sensor without sending again.
  EXPECT_EQ(search(), 0);
  EXPECT_EQ(sensor_.sent().size(), 1u);
}

TEST_F(UsbUmockdevTest, StatusNeverSuccessGivesThreeAttempts) {
  plug(ZR_USB_PRODUCT_ID_2);
  sensor_.set_status(0x11);
  EXPECT_EQ(search(), 0);
  auto sent = sensor_.sent();
  ASSERT_EQ(sent.size(), 3u);
  for (auto& s : sent) EXPECT_EQ(s.bytes, kFrame);
  EXPECT_EQ(sensor_.reads(), 3);
  EXPECT_TRUE(log_.has("zv4486_close_remote_wakeup_demo", "'zv4486_close_remote_wakeup_demo' failed(st = 11).\n"));

  // A good status comes too late: after three failed attempts later calls still return 0 but send
  // nothing, so the count stays at 3.
  sensor_.set_status(4);
  EXPECT_EQ(search(), 0);
  EXPECT_EQ(search(), 0);
  EXPECT_EQ(sensor_.sent().size(), 3u);
}

TEST_F(UsbUmockdevTest, OtherProductIdIsPresentWithoutTransfer) {
  // One above the larger id equals neither, provided the larger is below 0xFFFF, where the cast
  // would wrap to 0.
  plug(static_cast<uint16_t>(std::max(ZR_USB_PRODUCT_ID_1, ZR_USB_PRODUCT_ID_2) + 1));  // neither of the sensor's
  EXPECT_EQ(search(), 0);
  EXPECT_TRUE(sensor_.sent().empty());
  EXPECT_EQ(sensor_.reads(), 0);
  EXPECT_EQ(usb_init_already.load(), 1);
}

TEST_F(UsbUmockdevTest, AbsentSensor) {
  // Nothing was plugged, so the testbed has no device to find and the flag must stay clear.
  EXPECT_EQ(search(), -1);
  EXPECT_EQ(usb_init_already.load(), 0);
}

}  // namespace
