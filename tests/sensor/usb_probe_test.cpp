// The USB probe through its seam over libusb: every branch of search(), the command
// frame and its attempts, the endpoint rules, and the log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "usb_ops.h"
#include "usb_probe.h"
#include "zr_usb_ids.h"

namespace {

// A negative descriptor_result makes reading this device's descriptor fail with that code; vid and
// pid are then not handed out.
struct FakeDevice {
  uint16_t vid;
  uint16_t pid;
  int descriptor_result = 0;
};

// For a read, sent stays empty and length is the size of the buffer offered, not the bytes
// returned.
struct Transfer {
  unsigned char endpoint;
  std::vector<unsigned char> sent;  // OUT: the bytes written
  int length;
  unsigned int timeout;
};

// One probe's worth of libusb behaviour and what the probe did with it.
struct FakeUsb {
  // Only a negative value counts as failure here, as for the list, descriptor and configuration
  // results.
  int init_result = 0;
  ssize_t list_error = 0;  // < 0: get_device_list fails with it
  std::vector<FakeDevice> devices;
  bool open_ok = true;
  int claim_result = 0;
  int config_result = 0;
  // Not owned: the Config it points into must live as long as a probe may ask for it.
  libusb_config_descriptor* config = nullptr;
  std::vector<uint8_t> statuses;  // reply status per attempt; 0 when past the end

  int inits = 0, exits = 0, lists_freed = 0, plugs = 0, claims = 0, closes = 0;
  int configs_got = 0, configs_freed = 0;
  std::vector<std::pair<uint16_t, uint16_t>> opens;
  std::vector<Transfer> transfers;
  std::vector<unsigned int> sleeps;
  std::vector<std::string> order;  // "sleep", "write", "read"
};

// The operations below are lambdas without captures, stored as plain function pointers, so they
// can reach the current test's state only through this global. The fixture sets it before each
// test and clears it afterwards.
FakeUsb* g_fake = nullptr;

// Made-up addresses: the fake compares them but never dereferences them.
libusb_context* const kCtx = reinterpret_cast<libusb_context*>(0x1000);
libusb_device_handle* const kHandle = reinterpret_cast<libusb_device_handle*>(0x2000);
// A device's index is carried in its address: device 2 is 0x3002, and device_index gives back 2.
// The base keeps device 0 from being null, which would end the list early.
libusb_device* device_ptr(size_t i) { return reinterpret_cast<libusb_device*>(0x3000 + i); }
size_t device_index(libusb_device* d) { return reinterpret_cast<uintptr_t>(d) - 0x3000; }

// The entries are matched to the members of zr_usb_ops_t by position, so their order must follow
// that struct's.
const zr_usb_ops_t kFakeOps = {
    [](libusb_context** ctx) {
      // Counted before the failure check, so a refused init is recorded too.
      ++g_fake->inits;
      if (g_fake->init_result < 0) return g_fake->init_result;
      *ctx = kCtx;
      return 0;
    },
    [](libusb_context* ctx) {
      EXPECT_EQ(ctx, kCtx);
      ++g_fake->exits;
    },
    [](libusb_context*, libusb_device*** list) -> ssize_t {
      if (g_fake->list_error < 0) return g_fake->list_error;
      // One extra slot holds the null that ends the list; the count returned does not include it.
      auto** l = new libusb_device*[g_fake->devices.size() + 1];
      for (size_t i = 0; i < g_fake->devices.size(); ++i) l[i] = device_ptr(i);
      l[g_fake->devices.size()] = nullptr;
      *list = l;
      return static_cast<ssize_t>(g_fake->devices.size());
    },
    [](libusb_device** list, int unref) {
      // The probe must ask for the devices to be unreferenced along with the list, or it would
      // leak them under the real library.
      EXPECT_EQ(unref, 1);
      ++g_fake->lists_freed;
      delete[] list;
    },
    [](libusb_device* dev, libusb_device_descriptor* desc) {
      // at() throws if the probe passes a pointer that is not one of the listed devices.
      const FakeDevice& d = g_fake->devices.at(device_index(dev));
      if (d.descriptor_result < 0) return d.descriptor_result;
      std::memset(desc, 0, sizeof *desc);
      desc->idVendor = d.vid;
      desc->idProduct = d.pid;
      return 0;
    },
    [](libusb_context*, uint16_t vid, uint16_t pid) -> libusb_device_handle* {
      // Recorded before open_ok is looked at, so a failed open also shows up as an attempt.
      g_fake->opens.emplace_back(vid, pid);
      return g_fake->open_ok ? kHandle : nullptr;
    },
    [](libusb_device_handle* h, int iface) {
      EXPECT_EQ(h, kHandle);
      EXPECT_EQ(iface, 0);
      ++g_fake->claims;
      return g_fake->claim_result;
    },
    [](libusb_device*, libusb_config_descriptor** config) {
      if (g_fake->config_result < 0) return g_fake->config_result;
      // Counted only on success, so that it must equal configs_freed at the end of a probe.
      ++g_fake->configs_got;
      *config = g_fake->config;
      return 0;
    },
    [](libusb_config_descriptor* config) {
      EXPECT_EQ(config, g_fake->config);
      ++g_fake->configs_freed;
    },
    [](libusb_device_handle*, unsigned char ep, unsigned char* data, int length, int* transferred,
       unsigned int timeout) {
      Transfer t{ep, {}, length, timeout};
      // The direction is the top bit of the address: 0x82 is a read, 0x01 a write.
      if (ep & LIBUSB_ENDPOINT_IN) {
        g_fake->order.push_back("read");
        size_t attempt = 0;
        // Counts the reads already recorded. The current transfer is added at the end, so the
        // first read gets attempt 0 and the third takes statuses[2].
        for (auto& x : g_fake->transfers) attempt += (x.endpoint & LIBUSB_ENDPOINT_IN) ? 1 : 0;
        // Checked before the reply is copied in: stale bytes from an earlier attempt must not be
        // left in the buffer.
        for (int i = 0; i < length; ++i) EXPECT_EQ(data[i], 0) << "reply buffer not zeroed";
        uint8_t st = attempt < g_fake->statuses.size() ? g_fake->statuses[attempt] : 0;
        // The status to be judged stands at index 3 of the six-byte reply.
        const unsigned char reply[6] = {0x02, 0x00, 0x02, st, 0x03, 0x00};
        std::memcpy(data, reply, 6);
        *transferred = 6;
      } else {
        g_fake->order.push_back("write");
        t.sent.assign(data, data + length);
        *transferred = length;
      }
      g_fake->transfers.push_back(std::move(t));
      return 0;
    },
    [](libusb_device_handle* h) {
      EXPECT_EQ(h, kHandle);
      ++g_fake->closes;
    },
    [] {
      ++g_fake->plugs;
      return 0;
    },
    [](unsigned int ms) {
      g_fake->order.push_back("sleep");
      g_fake->sleeps.push_back(ms);
    },
};

// A configuration with the given interfaces, each given as its alternate settings,
// each given as its endpoint addresses.
class Config {
 public:
  // Builds the nested descriptors from the inside out. Pointers taken with data() stay valid while
  // the outer vectors grow, because moving a vector keeps its buffer.
  explicit Config(std::vector<std::vector<std::vector<uint8_t>>> interfaces) {
    for (auto& iface : interfaces) {
      std::vector<libusb_interface_descriptor> alts;
      for (auto& eps : iface) {
        // Added even for a setting without endpoints, so back() belongs to the current setting.
        endpoints_.emplace_back();
        for (uint8_t a : eps) {
          libusb_endpoint_descriptor e{};
          e.bEndpointAddress = a;
          e.bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
          endpoints_.back().push_back(e);
        }
        libusb_interface_descriptor alt{};
        alt.bNumEndpoints = static_cast<uint8_t>(eps.size());
        alt.endpoint = endpoints_.back().data();
        alts.push_back(alt);
      }
      alts_.push_back(std::move(alts));
    }
    // Runs once all interfaces are in place; desc_ then points into ifaces_, which does not grow
    // any more.
    for (auto& a : alts_) ifaces_.push_back(libusb_interface{a.data(), static_cast<int>(a.size())});
    desc_.bNumInterfaces = static_cast<uint8_t>(ifaces_.size());
    desc_.interface = ifaces_.data();
  }
  // The result points into this object and is valid only as long as it lives. A copied Config
  // would still point at the original's arrays.
  libusb_config_descriptor* get() { return &desc_; }

 private:
  std::vector<std::vector<libusb_endpoint_descriptor>> endpoints_;
  std::vector<std::vector<libusb_interface_descriptor>> alts_;
  std::vector<libusb_interface> ifaces_;
  libusb_config_descriptor desc_{};
};

// Each test describes a bus in fake, runs probe() and then reads what was recorded. The probe goes
// through kFakeOps, so no real USB device is touched.
class UsbProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flag is global and survives a probe, so one left at 1 would keep the next test's command
    // from being sent.
    usb_init_already.store(0);
    g_fake = &fake;
    fake.config = default_config.get();
  }
  void TearDown() override { g_fake = nullptr; }

  int probe() { return zr_usb_search(&kFakeOps); }
  // Every libusb object made by a probe that got a context is released.
  void expect_released() {
    // Expects one exit since the counter was last cleared, so tests that probe again set exits to
    // 0 first.
    EXPECT_EQ(fake.exits, 1);
    EXPECT_EQ(fake.configs_freed, fake.configs_got);
    // A handle is closed once if an open was tried and succeeded; otherwise there is nothing to
    // close.
    EXPECT_EQ(fake.closes, fake.open_ok && !fake.opens.empty() ? 1 : 0);
  }
  size_t writes() const {
    size_t n = 0;
    for (auto& t : fake.transfers) n += (t.endpoint & LIBUSB_ENDPOINT_IN) ? 0 : 1;
    return n;
  }

  FakeUsb fake;
  Config default_config{{{{0x01, 0x82}}}};
  LogCapture log;
};

// The sensor's ids are build settings (ZV_USB_VENDOR_ID ...); the cases follow them.
const uint16_t kVendor = ZR_USB_VENDOR_ID;
const uint16_t kProduct1 = ZR_USB_PRODUCT_ID_1;
const uint16_t kProduct2 = ZR_USB_PRODUCT_ID_2;
// Ids of devices that are not the sensor: another vendor (the Linux root hubs'), the
// neighbouring vendor id, and another product of the sensor's vendor.
const uint16_t kOther = 0x1d6b;
static_assert(ZR_USB_VENDOR_ID != 0x1d6b, "the tests take 0x1d6b for a vendor other than the sensor's");
const uint16_t kNextVendor = static_cast<uint16_t>(kVendor + 1);
// Taken above the larger of the two, since one above kProduct1 might be kProduct2.
const uint16_t kOtherProduct = static_cast<uint16_t>(std::max(kProduct1, kProduct2) + 1);

// Compares the header's values with macros defined apart from it, so ids that ignore the build
// settings are noticed.
TEST(UsbProbeIds, HeaderCarriesTheBuildSettings) {
  EXPECT_EQ(ZR_USB_VENDOR_ID, ZV_TEST_USB_VENDOR_ID);
  EXPECT_EQ(ZR_USB_PRODUCT_ID_1, ZV_TEST_USB_PRODUCT_ID_1);
  EXPECT_EQ(ZR_USB_PRODUCT_ID_2, ZV_TEST_USB_PRODUCT_ID_2);
}

TEST(UsbProbeBcc, XorOfTheGivenBytes) {
  const uint8_t frame[] = {0x02, 0x00, 0x02, 0x41, 0x03};
  // The first byte is left out: 00 ^ 02 = 02, ^ 41 = 43, ^ 03 = 40. This is the byte that ends the
  // command frame in the tests below.
  EXPECT_EQ(zr_util_bcc(frame + 1, 4), 0x40);
  EXPECT_EQ(zr_util_bcc(frame, 0), 0);
  // With length 0 the pointer must not be read, so null is accepted.
  EXPECT_EQ(zr_util_bcc(nullptr, 0), 0);
  const uint8_t all[] = {0xff, 0x0f, 0xf0};
  EXPECT_EQ(zr_util_bcc(all, 3), 0x00);
  EXPECT_EQ(zr_util_bcc(all, 2), 0xf0);
}

// With the flag at 0 a failed init is returned as the error; once it is 1 the same failure gives
// 0. No context was made in either case, so none may be released.
TEST_F(UsbProbeTest, InitFailureReturnsErrorUntilTheFlagIsSet) {
  fake.init_result = LIBUSB_ERROR_NO_MEM;
  EXPECT_EQ(probe(), LIBUSB_ERROR_NO_MEM);
  usb_init_already.store(1);
  EXPECT_EQ(probe(), 0);
  EXPECT_EQ(fake.exits, 0);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"search|failed to init libusb1", "search|failed to init libusb1"}));
}

TEST_F(UsbProbeTest, ListFailureReturnsTheError) {
  fake.list_error = LIBUSB_ERROR_IO;
  EXPECT_EQ(probe(), LIBUSB_ERROR_IO);
  expect_released();
  // No list was handed out, so none may be freed, while the context still has to be released.
  EXPECT_EQ(fake.lists_freed, 0);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"search|couldn't enumerate USB devices, error -1"});
}

TEST_F(UsbProbeTest, DescriptorFailureReturnsTheError) {
  // The second device ends the search with its error, although the sensor stands third and would
  // have been found.
  fake.devices = {{kOther, 1}, {kOther, 2, LIBUSB_ERROR_NO_DEVICE}, {kVendor, kProduct1}};
  EXPECT_EQ(probe(), LIBUSB_ERROR_NO_DEVICE);
  expect_released();
  EXPECT_EQ(fake.lists_freed, 1);
  EXPECT_EQ(fake.plugs, 0);
  EXPECT_EQ(usb_init_already.load(), 0);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"search|failed to get device descriptor"});
}

TEST_F(UsbProbeTest, NoDeviceOfTheVendor) {
  // An empty bus, then devices that carry the sensor's product ids under other vendors: the
  // product id alone must not match.
  for (auto devices : {std::vector<FakeDevice>{}, std::vector<FakeDevice>{{kOther, kProduct1}, {kNextVendor, kProduct2}}}) {
    fake.devices = devices;
    fake.exits = 0;
    EXPECT_EQ(probe(), -1);
    expect_released();
  }
  EXPECT_EQ(fake.plugs, 0);
  EXPECT_TRUE(fake.opens.empty());
  EXPECT_EQ(usb_init_already.load(), 0);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(UsbProbeTest, OtherProductIdIsPresentWithoutCommand) {
  fake.devices = {{kOther, kProduct1}, {kVendor, kOtherProduct}, {kVendor, kProduct1}};
  EXPECT_EQ(probe(), 0);
  EXPECT_EQ(fake.plugs, 1);
  EXPECT_TRUE(fake.opens.empty());  // only the first device of the vendor counts
  EXPECT_TRUE(fake.transfers.empty());
  // The flag is set even though no command was sent, so finding the vendor is enough.
  EXPECT_EQ(usb_init_already.load(), 1);
  expect_released();
}

TEST_F(UsbProbeTest, CommandSucceedsOnFirstAttempt) {
  for (uint16_t pid : {ZR_USB_PRODUCT_ID_1, ZR_USB_PRODUCT_ID_2}) {
    SCOPED_TRACE(pid);
    // Assigning keeps the object's address, so g_fake stays valid, but the configuration pointer
    // is cleared and must be set again.
    fake = FakeUsb{};
    fake.config = default_config.get();
    fake.devices = {{kOther, 7}, {kVendor, pid}};
    // A status of 4 is the one taken as success.
    fake.statuses = {4};
    // Without this the second product id would find the flag set by the first and send nothing.
    usb_init_already.store(0);
    log.clear();

    EXPECT_EQ(probe(), 0);
    ASSERT_EQ(fake.opens.size(), 1u);
    EXPECT_EQ(fake.opens[0], std::make_pair(kVendor, pid));
    EXPECT_EQ(fake.claims, 1);
    ASSERT_EQ(fake.transfers.size(), 2u);
    const Transfer& w = fake.transfers[0];
    EXPECT_EQ(w.endpoint, 0x01);
    // The last byte, 0x40, is the XOR of the four bytes before it, without the leading 0x02.
    EXPECT_EQ(w.sent, (std::vector<unsigned char>{0x02, 0x00, 0x02, 0x41, 0x03, 0x40}));
    EXPECT_EQ(w.timeout, 500u);
    const Transfer& r = fake.transfers[1];
    EXPECT_EQ(r.endpoint, 0x82);
    EXPECT_EQ(r.length, 64);
    EXPECT_EQ(r.timeout, 500u);
    // Each transfer has its own pause before it, so one attempt waits twice, 10 ms each time.
    EXPECT_EQ(fake.order, (std::vector<std::string>{"sleep", "write", "sleep", "read"}));
    EXPECT_EQ(fake.sleeps, (std::vector<unsigned>{10, 10}));
    EXPECT_EQ(fake.plugs, 1);
    EXPECT_EQ(usb_init_already.load(), 1);
    expect_released();
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "zv4486_close_remote_wakeup_demo|zv4486_close_remote_wakeup_demo success\n",
                                  "zv4486_close_remote_wakeup_demo|'zv4486_close_remote_wakeup_demo' leave.",
                              }));
  }
}

// The probe gives up after three attempts and still returns 0 with the flag set, so a sensor that
// never confirms is treated as present and is not asked again.
TEST_F(UsbProbeTest, StatusNeverSuccessGivesExactlyThreeAttemptsAndLaterProbesSendNothing) {
  fake.devices = {{kVendor, kProduct2}};
  fake.statuses = {0x15, 0, 3, 4};  // a fourth attempt would succeed
  EXPECT_EQ(probe(), 0);
  EXPECT_EQ(writes(), 3u);
  // Three attempts of one write and one read each.
  EXPECT_EQ(fake.transfers.size(), 6u);
  EXPECT_EQ(fake.configs_got, 3);  // endpoints looked up for every attempt
  EXPECT_EQ(usb_init_already.load(), 1);
  expect_released();
  auto m = log.messages();
  // Each attempt logs its outcome and then its leave line, so outcomes stand at the even indexes.
  ASSERT_EQ(m.size(), 6u);
  // The status is printed in hexadecimal without a prefix: 0x15 appears as 15.
  EXPECT_EQ(m[0], "zv4486_close_remote_wakeup_demo|'zv4486_close_remote_wakeup_demo' failed(st = 15).\n");
  EXPECT_EQ(m[1], "zv4486_close_remote_wakeup_demo|'zv4486_close_remote_wakeup_demo' leave.");
  EXPECT_EQ(m[2], "zv4486_close_remote_wakeup_demo|'zv4486_close_remote_wakeup_demo' failed(st = 0).\n");
  EXPECT_EQ(m[4], "zv4486_close_remote_wakeup_demo|'zv4486_close_remote_wakeup_demo' failed(st = 3).\n");

  // Cleared so that what follows shows the second probe alone; plugs is kept and so reaches 2.
  fake.transfers.clear();
  fake.opens.clear();
  fake.exits = 0;
  EXPECT_EQ(probe(), 0);
  EXPECT_TRUE(fake.transfers.empty());
  EXPECT_TRUE(fake.opens.empty());
  EXPECT_EQ(fake.plugs, 2);  // the plug-thread starter runs on every probe that finds the vendor
}

TEST_F(UsbProbeTest, SuccessOnSecondAttemptStops) {
  fake.devices = {{kVendor, kProduct1}};
  fake.statuses = {1, 4};
  EXPECT_EQ(probe(), 0);
  // Two attempts make four transfers; a third after the success would give six.
  EXPECT_EQ(fake.transfers.size(), 4u);
  EXPECT_TRUE(log.has("zv4486_close_remote_wakeup_demo", "zv4486_close_remote_wakeup_demo success\n"));
}

// Neither failure is passed on: the probe returns 0, sends no command and sets the flag.
TEST_F(UsbProbeTest, OpenOrClaimFailureSkipsTheCommand) {
  fake.devices = {{kVendor, kProduct1}};
  fake.open_ok = false;
  EXPECT_EQ(probe(), 0);
  EXPECT_EQ(fake.claims, 0);
  EXPECT_EQ(fake.closes, 0);
  EXPECT_TRUE(fake.transfers.empty());
  EXPECT_EQ(usb_init_already.load(), 1);
  EXPECT_TRUE(log.lines().empty());

  // A second probe does not try again.
  fake.open_ok = true;
  fake.opens.clear();
  EXPECT_EQ(probe(), 0);
  EXPECT_TRUE(fake.opens.empty());

  // The flag must go back to 0 here, or the probe would stop before it reaches the claim.
  usb_init_already.store(0);
  fake.exits = 0;
  fake.claim_result = LIBUSB_ERROR_BUSY;
  EXPECT_EQ(probe(), 0);
  EXPECT_EQ(fake.claims, 1);
  // The open succeeded before the claim failed, so the handle still has to be closed.
  EXPECT_EQ(fake.closes, 1);
  EXPECT_TRUE(fake.transfers.empty());
  EXPECT_EQ(usb_init_already.load(), 1);
  expect_released();
}

TEST_F(UsbProbeTest, CommandUsesTheScannedEndpoints) {
  // Both addresses differ from the defaults and IN comes first, so using defaults or relying on
  // position would be noticed.
  Config config{{{{0x84, 0x03}}}};
  fake.config = config.get();
  fake.devices = {{kVendor, kProduct1}};
  fake.statuses = {4};
  EXPECT_EQ(probe(), 0);
  ASSERT_EQ(fake.transfers.size(), 2u);
  EXPECT_EQ(fake.transfers[0].endpoint, 0x03);
  EXPECT_EQ(fake.transfers[1].endpoint, 0x84);
}

// The lookup starts from the defaults, IN 0x82 and OUT 0x01, and replaces them from the endpoints
// of a single interface with a single setting. In each direction the last endpoint wins: 0x81,
// 0x02, 0x83, 0x04 gives 0x83 and 0x04.
TEST_F(UsbProbeTest, EndpointRules) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::vector<uint8_t>>> interfaces;
    unsigned char in, out;
  };
  const Case cases[] = {
      {"out then in", {{{0x01, 0x82}}}, 0x82, 0x01},
      {"in then out", {{{0x82, 0x01}}}, 0x82, 0x01},
      {"other numbers", {{{0x81, 0x02}}}, 0x81, 0x02},
      {"later replaces earlier", {{{0x81, 0x02, 0x83, 0x04}}}, 0x83, 0x04},
      {"OUT endpoint 0 ignored", {{{0x00, 0x83}}}, 0x83, 0x01},
      {"no endpoints", {{{}}}, 0x82, 0x01},
      {"two interfaces: defaults", {{{0x81, 0x03}}, {{0x84, 0x05}}}, 0x82, 0x01},
      {"two alternate settings: defaults", {{{0x81, 0x03}, {0x84, 0x05}}}, 0x82, 0x01},
  };
  for (const auto& c : cases) {
    // Lives for one pass only, so fake.config must be set anew for each case.
    Config config(c.interfaces);
    fake.config = config.get();
    fake.configs_got = fake.configs_freed = 0;
    unsigned char in = 0, out = 0;
    EXPECT_EQ(zv_get_bulk_ep(&kFakeOps, device_ptr(0), &in, &out), 0) << c.name;
    EXPECT_EQ(in, c.in) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(fake.configs_freed, 1) << c.name;
  }
  // The outputs are set to the defaults even when the error is returned, so a caller that goes on
  // has usable addresses.
  fake.config_result = LIBUSB_ERROR_NOT_FOUND;
  unsigned char in = 0, out = 0;
  EXPECT_EQ(zv_get_bulk_ep(&kFakeOps, device_ptr(0), &in, &out), LIBUSB_ERROR_NOT_FOUND);
  EXPECT_EQ(in, 0x82);
  EXPECT_EQ(out, 0x01);
}

TEST(ZrLog, PrefixNamesFunctionAndLine) {
  LogCapture log;
  // Must stay directly above the ZR_LOG call: the + 1 is the distance to it.
  const int line = __LINE__ + 1;
  ZR_LOG("value %d", 5);
  ZR_LOG_AS("tagged", "x");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  char expected[128];
  // The function is TestBody because GoogleTest puts a test's code in a method of that name. The
  // line number is padded to four places.
  std::snprintf(expected, sizeof expected, "zantrovia:TestBody: [%4d]:value 5", line);
  EXPECT_EQ(lines[0], expected);
  // ZR_LOG_AS puts the given tag where the function's name would stand.
  EXPECT_EQ(lines[1].rfind("zantrovia:tagged: [", 0), 0u);
}

}  // namespace
