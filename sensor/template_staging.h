// Staging of template files: a save writes the new content to a file outside the store and
// renames it into place, so the store only ever holds whole templates and never a
// temporary file, also when the process ends in the middle of a save.
//
// The staged file lies beside the store root, "<root's parent>/.<root's name>-XXXXXX"
// (for the real store: /var/lib/com.zezovavaro.fprint.zv4471/.templates-XXXXXX), on the
// same file system as the store. A path outside the store root, or a store on a file
// system of its own, is written with a temporary file beside it instead.
#pragma once

#include <cstddef>
#include <string>

// Sets the store root whose templates are staged, and removes the staged files that a
// process which ended while saving left beside it. Returns how many were removed.
int zr_staging_set_root(const std::string& root);

// The store root set last (empty: none).
std::string zr_staging_root();

// Writes `length` bytes as the whole file `path`, replacing an existing file in one step.
// 0 on success; otherwise GLib's file error code, with its text in *message.
int zr_write_whole_file(const char* path, const unsigned char* data, std::size_t length, std::string* message);
