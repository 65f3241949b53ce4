// File operations of the stored-finger methods, with errors in the form
// "<op> <path>: <description>".
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "dbus1/base/err.h"

namespace zv {

struct DirEntry {
  std::string name;
  bool isDir = false;  // a directory itself, not a link to one
  // Whether the listing gave the entry's type (else isDir comes from lstat, false when
  // that failed).
  bool typeListed = true;
};

// The entries of `dir` (without "." and ".."), sorted by name. Error "open <dir>: ...".
dbus1::Err readDir(const std::string& dir, std::vector<DirEntry>& entries);

// The file's birth time where the file system keeps one, else its last modification
// time; the current time when its status cannot be read.
std::chrono::system_clock::time_point getCreationTime(const std::string& path);

// Visits `root` and everything below it, depth first, the names of each directory in
// lexical order, without following links. An entry's type is the one its directory's
// listing gives, else its status. Fails when the status of the root, or of an entry
// whose type is not listed, cannot be read ("lstat <path>: ..."); a directory that
// cannot be read is passed over. The walk ends early, without an error, where `visit`
// returns false.
dbus1::Err walk(const std::string& root, const std::function<bool(const std::string& path, bool isDir)>& visit);

// Removes a file or an empty directory. Error "remove <path>: ...".
dbus1::Err removePath(const std::string& path);

// Removes `path` and everything below it; a missing path is no error.
dbus1::Err removeAll(const std::string& path);

}  // namespace zv
