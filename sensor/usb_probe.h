// USB probe: is the sensor on the bus? On the first probe that finds it, the sensor is
// also sent the vendor command that switches off its remote wake-up.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

// Set to 1 by every probe that found a device with the sensor maker's vendor id; never
// cleared. Once set, probes only enumerate and report presence.
extern std::atomic<int> usb_init_already;

// Command frame, for the request and (the first 6 bytes of) the reply.
struct __attribute__((packed)) zr_cmd_buf_t {
  uint8_t head;   // 0x02
  uint8_t ln[2];  // big-endian byte count of cmd plus data
  uint8_t cmd;    // request: the command; reply: the status `st` (4 = success)
  uint8_t data;
  uint8_t bcc;    // XOR of ln, cmd and data
};
static_assert(sizeof(zr_cmd_buf_t) == 6, "the frame has no padding");

// XOR of the first `len` bytes of `data`; 0 when `len` is 0.
uint8_t zr_util_bcc(const uint8_t* data, size_t len);

// 0 when a device with the sensor maker's vendor id is present, -1 when none is, or a
// negative libusb error when libusb fails (but 0 for an init failure once
// usb_init_already is set).
int search(void);
