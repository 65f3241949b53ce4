/*
 * Lists, walks, dates and removes files below a directory, handing failures back as error values
 * that carry the path. The walk and the recursive removal both build on the sorted listing and
 * call themselves for each entry. Both judge an entry by its own type, so a link to a directory is
 * treated as a leaf and its target is left alone.
 */
#include "file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "errors.h"
#include "settings.h"

namespace zv {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// On failure isDir keeps its old value and errno is left for the caller's message.
bool lstatIsDir(const std::string& path, bool& isDir) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  isDir = S_ISDIR(st.st_mode);
  return true;
}

// The walk from `path`; `more` is cleared where the visitor ends it.
dbus1::Err walkFrom(const std::string& path, bool isDir,
                    const std::function<bool(const std::string& path, bool isDir)>& visit, bool& more) {
  // A directory is visited before its contents, and a false answer ends the whole walk, not just
  // this branch.
  more = visit(path, isDir);
  if (!more || !isDir) return {};
  std::vector<DirEntry> entries;
  if (readDir(path, entries)) return {};  // an unreadable directory is passed over
  for (const auto& e : entries) {
    const std::string child = joinPath({path, e.name});
    // The listing's type, where it gave one (a status read per entry would cost as much
    // again as the listing: thousands of calls for a store of many users).
    bool childIsDir = e.isDir;
    if (!e.typeListed && !lstatIsDir(child, childIsDir)) return pathError("lstat", child, errno);
    if (auto err = walkFrom(child, childIsDir, visit, more)) return err;
    // An early end returns no error, so each level above has to see the cleared flag to stop as
    // well.
    if (!more) return {};
  }
  return {};
}

}  // namespace

dbus1::Err readDir(const std::string& dir, std::vector<DirEntry>& entries) {
  entries.clear();
  std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
  if (!d) return pathError("open", dir, errno);
  // readdir returns null at the end as well as on failure; a value left over from earlier calls
  // would pass for a read error.
  errno = 0;
  while (dirent* e = readdir(d.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{name, e->d_type == DT_DIR};
    if (e->d_type == DT_UNKNOWN) {
      // Makes walkFrom read the status again, so that a failure there is reported instead of the
      // entry passing as a file.
      entry.typeListed = false;
      lstatIsDir(joinPath({dir, name}), entry.isDir);
    }
    entries.push_back(std::move(entry));
  }
  if (errno != 0) return pathError("readdirent", dir, errno);
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return {};
}

std::chrono::system_clock::time_point getCreationTime(const std::string& path) {
  struct statx stx {};
  // Flags of 0 follow a link, so its target's time is returned. On failure the current time makes
  // listFingers sort the file as the newest.
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &stx) != 0) {
    return std::chrono::system_clock::now();
  }
  // The kernel sets the mask bit only where the file system supplied a birth time.
  const struct statx_timestamp& t = (stx.stx_mask & STATX_BTIME) != 0 ? stx.stx_btime : stx.stx_mtime;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(t.tv_sec) +
                                                                      std::chrono::nanoseconds(t.tv_nsec)));
}

dbus1::Err walk(const std::string& root, const std::function<bool(const std::string& path, bool isDir)>& visit) {
  bool isDir = false;
  if (!lstatIsDir(root, isDir)) return pathError("lstat", root, errno);
  bool more = true;
  return walkFrom(root, isDir, visit, more);
}

// A non-empty directory fails both calls, and rmdir's error is the one reported. For a plain file
// rmdir can only say ENOTDIR, so unlink's error is used.
dbus1::Err removePath(const std::string& path) {
  if (unlink(path.c_str()) == 0) return {};
  const int unlinkErr = errno;
  if (rmdir(path.c_str()) == 0) return {};
  // The directory's error tells more, unless the path is no directory at all.
  return pathError("remove", path, errno == ENOTDIR ? unlinkErr : errno);
}

// Contents go before their directory, since rmdir needs it empty. The first failure stops the
// removal, and whatever was deleted by then stays deleted.
dbus1::Err removeAll(const std::string& path) {
  bool isDir = false;
  if (!lstatIsDir(path, isDir)) {
    if (errno == ENOENT) return {};
    return pathError("remove", path, errno);
  }
  if (isDir) {
    std::vector<DirEntry> entries;
    if (auto err = readDir(path, entries)) return err;
    for (const auto& e : entries) {
      if (auto err = removeAll(joinPath({path, e.name}))) return err;
    }
  }
  if (auto err = removePath(path)) {
    if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) return {};  // removed meanwhile
    return err;
  }
  return {};
}

}  // namespace zv
