#include "capture.h"

#include <string.h>

#include "device.h"
#include "fp_extra.h"
#include "template_store.h"
#include "zr_log.h"

namespace {

constexpr int kNoDevice = -12;
static_assert(ZR_UID_MAX + 1 <= ZR_UID_BUFFER_SIZE, "the matched id fits the caller's buffer");

void set_unknown(char* uid) { memcpy(uid, "unknow", sizeof "unknow"); }

// Images and prints go back to the library only when it handed one over: the maker's
// library need not accept null.
void release_image(fp_img* img) {
  if (img != nullptr) fp_img_free(img);
}
void release_print(fp_print_data* print) {
  if (print != nullptr) fp_print_data_free(print);
}

struct EnrollRow {
  int result, code, subcode;
};
// Results other than completion and pass, which count samples.
constexpr EnrollRow kEnrollRows[] = {
    {FP_ENROLL_FAIL, ENROLL_STATUS_CODE_FAILED, ENROLL_STATUS_CODE_FAILED_MSG_INTERRUPT},
    {FP_ENROLL_RETRY, ENROLL_STATUS_CODE_RETRY, ENROLL_STATUS_CODE_RETRY_MSG_SHORT},
    {FP_ENROLL_RETRY_TOO_SHORT, ENROLL_STATUS_CODE_RETRY, ENROLL_STATUS_CODE_RETRY_MSG_REPEAT},
    {FP_ENROLL_RETRY_CENTER_FINGER, ENROLL_STATUS_CODE_RETRY, ENROLL_STATUS_CODE_RETRY_MSG_NOT_CENTERED},
    {FP_ENROLL_RETRY_REMOVE_FINGER, ENROLL_STATUS_CODE_RETRY, ENROLL_STATUS_CODE_RETRY_MSG_MOVE_AND_RETRY},
};

struct VerifyRow {
  int result, code, subcode;  // subcode -1: untouched
};
constexpr VerifyRow kVerifyRows[] = {
    {FP_VERIFY_NO_MATCH, VERIFY_STATUS_CODE_UNMATCH, -1},
    {FP_VERIFY_RETRY, VERIFY_STATUS_CODE_RETRY, VERIFY_STATUS_CODE_RETRY_MSG_NOT_CENTERED},
    {FP_VERIFY_RETRY_TOO_SHORT, VERIFY_STATUS_CODE_RETRY, VERIFY_STATUS_CODE_RETRY_MSG_SHORT},
    {FP_VERIFY_RETRY_CENTER_FINGER, VERIFY_STATUS_CODE_RETRY, VERIFY_STATUS_CODE_RETRY_MSG_NOT_CENTERED},
    {FP_VERIFY_RETRY_REMOVE_FINGER, VERIFY_STATUS_CODE_RETRY, VERIFY_STATUS_CODE_RETRY_MSG_MOVE_AND_RETRY},
};

// The file the print at `index` of the set came from, or null.
const char* matched_file(const fp_template_t* set, size_t index) {
  if (set->names_size <= 0) return nullptr;
  size_t prints = 0;
  while (prints < ZR_MAX_TEMPLATES && set->fp_data_list[prints] != nullptr) ++prints;
  if (index >= prints) {
    ZR_LOG_AS("verify", "match index %zu outside the %zu templates", index, prints);
    return nullptr;
  }
  const int file = set->fp_data_file[index];
  if (file < 0 || file >= set->names_size) return nullptr;
  return set->namelist[file];
}

// Replaces the matched template with the library's refreshed print, when it has one.
void refresh_template(const char* path) {
  fp_print_data* fresh = nullptr;
  int fid = 0;
  if (fp_template_data_update(&fresh, &fid) != 0) {
    release_print(fresh);
    return;
  }
  if (tpls_data_save(path, fresh) != 0) ZR_LOG_AS("tpls_data_update", "failed to save template with fid = %d.", fid);
  release_print(fresh);
}

// Whether the byte continues a UTF-8 character (10xxxxxx).
bool continues_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Copies the id part of a template path (after "templates" and the next "/") into uid;
// false when the path has none. A part over ZR_UID_MAX bytes is cut before the character
// that does not fit whole, so the id stays valid UTF-8 (it goes out in a signal).
bool copy_matched_id(const char* path, char* uid) {
  const char* at = strstr(path, "templates");
  if (at == nullptr) return false;
  const char* slash = strchr(at, '/');
  if (slash == nullptr) return false;
  const char* id = slash + 1;
  size_t n = strnlen(id, ZR_UID_MAX);
  if (n == ZR_UID_MAX) {
    while (n > 0 && continues_character(id[n])) --n;
  }
  memcpy(uid, id, n);
  uid[n] = '\0';
  return true;
}

}  // namespace

int enroll(const char* filename, int* code, int* subcode) {
  fp_dev* dev = zr_context.dev.load();
  if (dev == nullptr) {
    ZR_LOG("Null pointer");
    return kNoDevice;
  }
  zv_still_in_enroll_mode.store(1);
  fp_print_data* print = nullptr;
  fp_img* img = nullptr;
  int r = fp_enroll_finger_img(dev, &print, &img);
  release_image(img);
  if (r != FP_ENROLL_COMPLETE) release_print(print);  // only a completion hands one over
  if (r < 0) return r;

  if (r == FP_ENROLL_PASS || r == FP_ENROLL_COMPLETE) {
    *code = r == FP_ENROLL_PASS ? ENROLL_STATUS_CODE_PASS : ENROLL_STATUS_CODE_COMPLETE;
    *subcode = zr_context.sample_times.fetch_add(1) + 1;
  }
  for (const auto& row : kEnrollRows) {
    if (row.result == r) {
      *code = row.code;
      *subcode = row.subcode;
    }
  }
  if (r != FP_ENROLL_COMPLETE) return r;

  if (print == nullptr) {
    ZR_LOG("Enroll complete but no print?");
    return -1;
  }
  if (tpls_data_save(filename, print) != 0) {
    *code = ENROLL_STATUS_CODE_FAILED;
    *subcode = ENROLL_STATUS_CODE_FAILED_MSG_INTERRUPT;
    r = FP_ENROLL_FAIL;
  }
  release_print(print);
  zv_still_in_enroll_mode.store(0);
  return r;
}

int verify(const char* dir, char* uid, int* code, int* subcode) {
  fp_dev* dev = zr_context.dev.load();
  if (dev == nullptr) {
    ZR_LOG("Null pointer");
    return kNoDevice;
  }
  fp_template_t* set = tpls_data_load(dir);
  ZR_LOG("verify start, please press and lift your finger");
  size_t index = 0;
  fp_img* img = nullptr;
  int r = fp_identify_finger_img(dev, set->fp_data_list, &index, &img);
  release_image(img);

  for (const auto& row : kVerifyRows) {
    if (row.result == r) {
      *code = row.code;
      if (row.subcode >= 0) *subcode = row.subcode;
    }
  }
  bool named = false;
  if (r == FP_VERIFY_MATCH) {
    *code = VERIFY_STATUS_CODE_MATCH;
    if (const char* path = matched_file(set, index)) {
      refresh_template(path);
      named = copy_matched_id(path, uid);
    }
  }
  if (!named) set_unknown(uid);
  tpls_data_free(set);
  return r;
}
