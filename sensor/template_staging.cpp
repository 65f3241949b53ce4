#include "template_staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

constexpr const char kRandomPart[] = "XXXXXX";

std::mutex rootLock;
// Never destroyed: an enrollment may still save while the process exits.
std::string& stagingRoot = *new std::string;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

// "<parent>" and ".<name>-" of the root, without trailing slashes; false for a root
// without a parent ("/", "", a bare name).
bool splitRoot(std::string root, std::string& parent, std::string& prefix) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const size_t slash = root.rfind('/');
  if (slash == std::string::npos || slash + 1 == root.size()) return false;
  parent = slash == 0 ? "/" : root.substr(0, slash);
  prefix = "." + root.substr(slash + 1) + "-";
  return true;
}

bool isStagedName(const char* name, const std::string& prefix) {
  return strncmp(name, prefix.c_str(), prefix.size()) == 0 && strlen(name) == prefix.size() + strlen(kRandomPart);
}

int fail(int err, const std::string& what, std::string* message) {
  *message = what + ": " + g_strerror(err);
  return g_file_error_from_errno(err);
}

bool writeAll(int fd, const unsigned char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The staged write: 0, or GLib's file error code with *message; -1 when the rename would
// cross file systems (the store on one of its own), so the caller writes beside the file.
int writeStaged(const std::string& parent, const std::string& prefix, const char* path, const unsigned char* data,
                size_t length, std::string* message) {
  std::string staged = parent + "/" + prefix + kRandomPart;
  int fd = g_mkstemp_full(staged.data(), O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno, "create " + staged, message);
  bool written = writeAll(fd, data, length) && fsync(fd) == 0;
  int err = errno;
  if (close(fd) != 0 && written) {
    written = false;
    err = errno;
  }
  if (written && rename(staged.c_str(), path) == 0) return 0;
  if (written) err = errno;
  unlink(staged.c_str());
  if (written && err == EXDEV) return -1;
  return fail(err, (written ? "rename " : "write ") + staged, message);
}

}  // namespace

int zr_staging_set_root(const std::string& root) {
  std::string parent, prefix;
  {
    std::lock_guard lock(rootLock);
    stagingRoot = root;
  }
  if (!splitRoot(root, parent, prefix)) return 0;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(parent.c_str()), closedir);
  if (!dir) return 0;
  int removed = 0;
  while (dirent* e = readdir(dir.get())) {
    if (isStagedName(e->d_name, prefix) && unlinkat(dirfd(dir.get()), e->d_name, 0) == 0) ++removed;
  }
  return removed;
}

std::string zr_staging_root() {
  std::lock_guard lock(rootLock);
  return stagingRoot;
}

int zr_write_whole_file(const char* path, const unsigned char* data, size_t length, std::string* message) {
  std::string root = zr_staging_root();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::string parent, prefix;
  if (!root.empty() && strncmp(path, (root + "/").c_str(), root.size() + 1) == 0 &&
      splitRoot(root, parent, prefix)) {
    int r = writeStaged(parent, prefix, path, data, length, message);
    if (r >= 0) return r;
  }
  // Outside the store, or the store on a file system of its own: GLib writes a temporary
  // file beside `path` and renames it.
  GError* raw = nullptr;
  if (g_file_set_contents(path, reinterpret_cast<const gchar*>(data), static_cast<gssize>(length), &raw)) return 0;
  std::unique_ptr<GError, GErrorFree> error(raw);
  *message = error->message;
  return error->code;
}
