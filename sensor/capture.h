// One enrollment step and one identification step. Each blocks inside the sensor library
// until a sample is taken or the step is stopped (stop_enroll / stop_verify), maps the
// library's result to a status code and sub-code (status_codes.h) and does the file work
// of the result. Both return -12 when no sensor is open.
#pragma once

#include "status_codes.h"

// The caller's matched-id buffer: 58 bytes, prefilled by the caller.
#define ZR_UID_BUFFER_SIZE 58
// The longest matched id copied into it.
#define ZR_UID_MAX 36

// One enrollment sample. On completion the new print is saved to `filename` (a full
// path). Returns the library's result; 2 when the completion's save failed (then code 1,
// sub-code 3); -1 for a completion without a print; negative results unchanged.
int enroll(const char* filename, int* code, int* subcode);

// One identification sample against the templates under `dir` (one user's directory,
// or the store root for every user). On a match the matched template is refreshed and
// the matched id (the path part after "templates/", at most 36 characters) is written to
// `uid`; otherwise "unknow". Returns the library's result.
int verify(const char* dir, char* uid, int* code, int* subcode);
