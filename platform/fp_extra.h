/* The sensor maker's fingerprint library interface (libzv4471-extra.so).
 *
 * This is the one contract between the sensor layer and whichever library is installed:
 * the maker's own, or our simulated stand-in in platform/zv4471-extra. The calls follow
 * libfprint 0.x with extra template and module calls. Every handle is opaque.
 *
 * Order of use: fp_init, fp_discover_devs, fp_dev_open, fp_get_module_type,
 * fp_template_data_sync; fp_dev_get_nr_enroll_stages, fp_template_registered_number,
 * fp_template_data_import, capture calls; fp_dev_close, fp_exit.
 *
 * Ownership: every print and image handed out is released by the caller with
 * fp_print_data_free / fp_img_free; the buffer of fp_print_data_get_data with free().
 */
#ifndef ZV4471_FP_EXTRA_H
#define ZV4471_FP_EXTRA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct fp_dscv_dev;   /* a discovered device */
struct fp_driver;     /* the driver of a discovered device */
struct fp_dev;        /* an open device */
struct fp_print_data; /* one enrolled print */
struct fp_img;        /* the image of one sample */

/* Module types reported by fp_get_module_type. */
enum fp_module_type {
  MOH = 0, /* matching on the host */
  MOC = 1, /* matching on the sensor's chip */
};

/* Results of fp_enroll_finger_img (negative values are errors). */
enum fp_enroll_result {
  FP_ENROLL_COMPLETE = 1,
  FP_ENROLL_FAIL = 2,
  FP_ENROLL_PASS = 3,
  FP_ENROLL_RETRY = 100,
  FP_ENROLL_RETRY_TOO_SHORT = 101,
  FP_ENROLL_RETRY_CENTER_FINGER = 102,
  FP_ENROLL_RETRY_REMOVE_FINGER = 103,
};

/* Results of fp_identify_finger_img (negative values are errors). */
enum fp_verify_result {
  FP_VERIFY_NO_MATCH = 0,
  FP_VERIFY_MATCH = 1,
  FP_VERIFY_RETRY = 100,
  FP_VERIFY_RETRY_TOO_SHORT = 101,
  FP_VERIFY_RETRY_CENTER_FINGER = 102,
  FP_VERIFY_RETRY_REMOVE_FINGER = 103,
};

/* Library use: < 0 is failure. */
int fp_init(void);
void fp_exit(void);

/* Discovery: a null-ended list, or null. */
struct fp_dscv_dev** fp_discover_devs(void);
void fp_dscv_devs_free(struct fp_dscv_dev** devs);
struct fp_driver* fp_dscv_dev_get_driver(struct fp_dscv_dev* dev);
uint16_t fp_driver_get_driver_id(struct fp_driver* drv);
const char* fp_driver_get_full_name(struct fp_driver* drv);

/* Open and close: null when the open fails. */
struct fp_dev* fp_dev_open(struct fp_dscv_dev* ddev);
void fp_dev_close(struct fp_dev* dev);

/* MOH or MOC. */
int fp_get_module_type(void);

/* Chip template store. `prints` is null-ended. sync: 0 = the chip holds exactly these.
 * registered_number: 0 = ok, *count = the number of prints the chip holds. */
int fp_template_data_sync(struct fp_print_data** prints);
int fp_template_data_import(struct fp_print_data** prints);
int fp_template_registered_number(unsigned char* count);

/* Samples an enrollment needs. */
int fp_dev_get_nr_enroll_stages(struct fp_dev* dev);

/* One enrollment sample: blocks; an fp_enroll_result or negative. On FP_ENROLL_COMPLETE
 * *print_data receives the new print. */
int fp_enroll_finger_img(struct fp_dev* dev, struct fp_print_data** print_data,
                         struct fp_img** img);

/* One identification sample against the null-ended `gallery`: blocks; an
 * fp_verify_result or negative. On FP_VERIFY_MATCH *match_offset is the gallery index. */
int fp_identify_finger_img(struct fp_dev* dev, struct fp_print_data** gallery,
                           size_t* match_offset, struct fp_img** img);

/* A refreshed print of the last match: 0 = *print set. */
int fp_template_data_update(struct fp_print_data** print, int* index);

/* Makes a capture call blocked on `dev` return soon; callable from another thread. */
void fp_async_enforce_exit(struct fp_dev* dev);

/* Byte form of a print: the count of bytes in *ret (0 = failure); free(*ret) after use. */
size_t fp_print_data_get_data(struct fp_print_data* data, unsigned char** ret);
/* A print from its byte form, or null. */
struct fp_print_data* fp_print_data_from_data(unsigned char* buf, size_t buflen);
void fp_print_data_free(struct fp_print_data* data);
void fp_img_free(struct fp_img* img);

/* Starts the library's USB hot-plug watcher. */
int create_zantro_usb_plug_thread(void);

#ifdef __cplusplus
}
#endif

#endif /* ZV4471_FP_EXTRA_H */
