// The libusb calls of the USB probe, behind a table of function pointers so that tests
// can drive every branch. zr_usb_default_ops() holds the real libusb (and the sensor
// library's plug-thread starter and a real sleep).
#pragma once

#include <libusb.h>
#include <sys/types.h>

struct zr_usb_ops_t {
  int (*init)(libusb_context** ctx);
  void (*exit)(libusb_context* ctx);
  ssize_t (*get_device_list)(libusb_context* ctx, libusb_device*** list);
  void (*free_device_list)(libusb_device** list, int unref_devices);
  int (*get_device_descriptor)(libusb_device* dev, libusb_device_descriptor* desc);
  libusb_device_handle* (*open_device_with_vid_pid)(libusb_context* ctx, uint16_t vid, uint16_t pid);
  int (*claim_interface)(libusb_device_handle* handle, int interface_number);
  int (*get_active_config_descriptor)(libusb_device* dev, libusb_config_descriptor** config);
  void (*free_config_descriptor)(libusb_config_descriptor* config);
  int (*bulk_transfer)(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data, int length,
                       int* transferred, unsigned int timeout);
  void (*close)(libusb_device_handle* handle);
  int (*plug_thread)(void);
  void (*sleep_ms)(unsigned int ms);
};

const zr_usb_ops_t* zr_usb_default_ops(void);

// search() over the given calls.
int zr_usb_search(const zr_usb_ops_t* ops);

// The bulk endpoints for the command: IN 0x82 and OUT 0x01 unless the active
// configuration has exactly one interface with exactly one alternate setting, whose
// endpoints then decide (a later endpoint replaces an earlier one). Returns the
// descriptor call's result; the defaults stay when it fails.
int zv_get_bulk_ep(const zr_usb_ops_t* ops, libusb_device* dev, unsigned char* ep_in, unsigned char* ep_out);
