// Template store: one file per finger, holding the byte form of one print.
//
// Layout: <root>/<user id>/<finger name>; directories are created with mode 0700.
// Loading walks a directory (its files and those of its immediate subdirectories), reads
// every file and keeps the ones that parse as prints, in version order of their paths.
#pragma once

#include "fp_extra.h"

// The store every user's fingers live in.
#define ZR_TEMPLATE_ROOT "/var/lib/com.zezovavaro.fprint.zv4471/templates"

// At most this many prints in a set; the print list has one slot more for its null end.
#define ZR_MAX_TEMPLATES 50
// A path field: at most 255 bytes of text and the terminator.
#define ZR_PATH_SIZE 256

typedef char zr_path_t[ZR_PATH_SIZE];

// A template set. Owns its prints, its paths and its lists (release: tpls_data_free).
struct fp_template_t {
  // The null-ended print list handed to the sensor library.
  struct fp_print_data* fp_data_list[ZR_MAX_TEMPLATES + 1];
  // For each print of fp_data_list, the index in namelist of the file it came from.
  int fp_data_file[ZR_MAX_TEMPLATES];
  // The files looked at, full paths cut to 255 bytes, in version order.
  zr_path_t* namelist;
  // The number of files looked at; -1 when the walk failed.
  int names_size;
};

// Appends the files under `dir` (and, while depth is not 2, those of its subdirectories,
// walked with depth + 1) to *namelist, which holds `offset` entries and grows in steps of
// 10. Sorts the whole array by version order of the paths and returns the new count. On
// failure returns -1 with the array (earlier entries included) released and *namelist
// null.
int trave_dir(const char* dir, int depth, zr_path_t** namelist, int offset);

// The set of the files under `dir` (walked with depth 1): the first ZR_MAX_TEMPLATES
// prints in the version order of the paths. The walk goes one subdirectory at a time in
// that order and enters none after the one where a print beyond the set's room is found,
// so the list holds the files of `dir` itself and of the subdirectories up to that one; a
// walk that fails there (a directory that cannot be read) gives no files and no prints,
// as trave_dir's does. Never null.
struct fp_template_t* tpls_data_load(const char* dir);

// Releases the set's prints, paths and lists, then the set. Returns 0.
int tpls_data_free(struct fp_template_t* set);

// Writes the print's byte form as the whole file at `path` (creating missing parent
// directories with mode 0700), replacing an existing file in one step; a file under the
// store root set with zr_staging_set_root is staged outside the store (template_staging.h).
// 0 on success; -12 when there is nothing to save; else the failing call's error value
// (GLib's file error code for the write).
int tpls_data_save(const char* path, struct fp_print_data* print);

// Loads the set of `dir`, hands its print list to fp_template_data_import and returns
// the library's result.
int tpls_data_import(const char* dir);
