#include "template_store.h"

#include <ctype.h>
#include <dirent.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <string.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "template_staging.h"
#include "zr_log.h"

namespace {

constexpr int kGrowStep = 10;
constexpr int kNoPrint = -12;
// The walk logs under the name of its public entry.
constexpr const char* kWalkTag = "trave_dir";

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GFree>;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct MallocFree {
  void operator()(void* p) const { std::free(p); }
};

// The part of a path after its last "/".
const char* base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// "<dir>/<name>" into `sub`; false (logged: the directory is left out) when it does not fit.
bool sub_path(char (&sub)[ZR_PATH_SIZE], const char* dir, const char* name) {
  int n = snprintf(sub, sizeof sub, "%s/%s", dir, name);
  if (n >= 0 && n < static_cast<int>(sizeof sub)) return true;
  ZR_LOG_AS(kWalkTag, "%s/%s: path too long, left out", dir, name);
  return false;
}

void release_names(zr_path_t** namelist) {
  g_free(*namelist);
  *namelist = nullptr;
}

// Version order of the paths from byte `skip` on (qsort_r's argument), where every path
// of the array has the same first `skip` bytes and the last of them is not a digit:
// strverscmp reads those bytes alike on both sides, and after a byte that is not a digit
// it is in the state it starts in, so the order is the one of the whole paths.
int version_order(const void* a, const void* b, void* skip) {
  const size_t n = *static_cast<const size_t*>(skip);
  return strverscmp(static_cast<const char*>(a) + n, static_cast<const char*>(b) + n);
}

// The length of the beginning that all `count` paths share, cut back to just after its
// last byte that is not a digit (0 when there is none).
size_t shared_beginning(const zr_path_t* list, int count) {
  size_t n = strnlen(list[0], ZR_PATH_SIZE);
  for (int i = 1; i < count && n > 0; ++i) {
    size_t k = 0;
    while (k < n && list[i][k] == list[0][k]) ++k;
    n = k;
  }
  while (n > 0 && isdigit(static_cast<unsigned char>(list[0][n - 1]))) --n;
  return n;
}

int walk_open_dir(DirPtr d, const char* dir, int depth, zr_path_t** namelist, int offset);

// trave_dir without its sort: the outermost call sorts the whole array once (sorting at
// every level as well gave the same order, at a cost that grew with the square of the
// users in the store).
int walk_dir(const char* dir, int depth, zr_path_t** namelist, int offset) {
  DirPtr d(opendir(dir));
  if (!d) {
    ZR_LOG_AS(kWalkTag, "%s: %s", dir, strerror(errno));
    release_names(namelist);
    return -1;
  }
  return walk_open_dir(std::move(d), dir, depth, namelist, offset);
}

// walk_dir over `d`, the directory `dir` opened.
int walk_open_dir(DirPtr d, const char* dir, int depth, zr_path_t** namelist, int offset) {
  const int saved_errno = errno;
  int failure = 0;  // a read error or a failed allocation
  int count = offset;
  for (;;) {
    errno = 0;
    dirent* entry = readdir(d.get());
    if (entry == nullptr) {
      failure = errno;
      break;
    }
    if (entry->d_name[0] == '.') continue;
    if (count % kGrowStep == 0) {
      auto* grown = static_cast<zr_path_t*>(g_try_realloc_n(*namelist, static_cast<gsize>(count) + kGrowStep,
                                                            sizeof(zr_path_t)));
      if (grown == nullptr) {
        failure = ENOMEM;
        break;
      }
      *namelist = grown;
    }
    if (entry->d_type == DT_REG) {
      // A longer path is cut to the field's 255 bytes.
      const std::string full = std::string(dir) + "/" + entry->d_name;
      g_strlcpy((*namelist)[count], full.c_str(), ZR_PATH_SIZE);
      ++count;
    } else if (entry->d_type & DT_DIR) {
      char sub[ZR_PATH_SIZE];
      if (!sub_path(sub, dir, entry->d_name)) continue;
      if (depth == 2) continue;  // its subdirectories are not entered
      // A directory as listed is opened at once. Anything else, or one that cannot be
      // opened, is looked at first: passed over unless it is a directory, which is then
      // walked (and the walk fails if it still cannot be opened).
      DirPtr opened(entry->d_type == DT_DIR ? opendir(sub) : nullptr);
      if (opened) {
        count = walk_open_dir(std::move(opened), sub, depth + 1, namelist, count);
      } else {
        struct stat st;
        if (stat(sub, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        count = walk_dir(sub, depth + 1, namelist, count);
      }
      if (count < 0) return -1;  // the nested walk has released the array
    }
  }
  if (failure != 0) {
    ZR_LOG_AS(kWalkTag, "%s: %d", strerror(failure), failure);
    release_names(namelist);
    return -1;
  }
  d.reset();
  errno = saved_errno;
  return count;
}

}  // namespace

int trave_dir(const char* dir, int depth, zr_path_t** namelist, int offset) {
  const int count = walk_dir(dir, depth, namelist, offset);
  if (count > 0) {
    // A store's paths share its directory: comparing them from there on is what makes
    // sorting thousands of them quick.
    size_t skip = shared_beginning(*namelist, count);
    qsort_r(*namelist, static_cast<size_t>(count), sizeof(zr_path_t), version_order, &skip);
  }
  return count;
}

namespace {

constexpr const char* kLoadTag = "tpls_data_load";

// An entry of the top directory of a load: a file, or a directory whose files come in
// its place in the order. Its key is its path, a directory's with "/" after it: every
// path below a directory begins with that key, and strverscmp decides between two paths
// within their keys (the first difference lies there, and its look-ahead over digits
// stops at the "/"), so ordering the keys and then each directory's files gives the
// version order of the whole walk.
struct TopEntry {
  std::string key;
  bool isDir = false;
  unsigned char type = DT_UNKNOWN;
};

// The top directory's files and directories, as the walk takes them (dot entries left
// out, overlong directory paths logged and left out). False, logged, when it cannot be
// read.
bool list_top(const char* dir, std::vector<TopEntry>& out) {
  DirPtr d(opendir(dir));
  if (!d) {
    ZR_LOG_AS(kWalkTag, "%s: %s", dir, strerror(errno));
    return false;
  }
  const int saved_errno = errno;
  for (;;) {
    errno = 0;
    dirent* entry = readdir(d.get());
    if (entry == nullptr) {
      if (errno != 0) {
        ZR_LOG_AS(kWalkTag, "%s: %d", strerror(errno), errno);
        return false;
      }
      break;
    }
    if (entry->d_name[0] == '.') continue;
    if (entry->d_type == DT_REG) {
      char path[ZR_PATH_SIZE];
      g_strlcpy(path, (std::string(dir) + "/" + entry->d_name).c_str(), ZR_PATH_SIZE);
      out.push_back({path, false, entry->d_type});
    } else if (entry->d_type & DT_DIR) {
      char sub[ZR_PATH_SIZE];
      if (!sub_path(sub, dir, entry->d_name)) continue;
      out.push_back({std::string(sub) + "/", true, entry->d_type});
    }
  }
  errno = saved_errno;
  size_t skip = strlen(dir) + 1;  // "<dir>/", which ends in a byte that is not a digit
  std::sort(out.begin(), out.end(), [skip](const TopEntry& a, const TopEntry& b) {
    const size_t n = std::min({skip, a.key.size(), b.key.size()});
    return strverscmp(a.key.c_str() + n, b.key.c_str() + n) < 0;
  });
  return true;
}

// Appends one path to the set's list (grown as trave_dir grows it). False when there
// is no memory for it.
bool append_name(fp_template_t* set, int& count, const char* path) {
  if (count % kGrowStep == 0) {
    auto* grown = static_cast<zr_path_t*>(
        g_try_realloc_n(set->namelist, static_cast<gsize>(count) + kGrowStep, sizeof(zr_path_t)));
    if (grown == nullptr) return false;
    set->namelist = grown;
  }
  g_strlcpy(set->namelist[count], path, ZR_PATH_SIZE);
  ++count;
  return true;
}

// Appends the files of the directory `key` names (its subdirectories are not entered),
// in version order. False, with the list released, where trave_dir would fail.
bool append_directory(fp_template_t* set, int& count, const TopEntry& entry) {
  const std::string sub = entry.key.substr(0, entry.key.size() - 1);
  const int start = count;
  DirPtr opened(entry.type == DT_DIR ? opendir(sub.c_str()) : nullptr);
  if (opened) {
    count = walk_open_dir(std::move(opened), sub.c_str(), 2, &set->namelist, count);
  } else {
    struct stat st;
    if (stat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;  // passed over
    count = walk_dir(sub.c_str(), 2, &set->namelist, count);
  }
  if (count < 0) return false;
  if (count - start > 1) {
    size_t skip = shared_beginning(set->namelist + start, count - start);
    qsort_r(set->namelist + start, static_cast<size_t>(count - start), sizeof(zr_path_t), version_order, &skip);
  }
  return true;
}

// Loads the file at `index` of the list into the set, as the next print when it parses.
// False once a print beyond the set's room has been found (logged): the load ends.
bool load_file(fp_template_t* set, int index, int& loaded) {
  const char* path = set->namelist[index];
  ZR_LOG_AS(kLoadTag, "loading '%s'...", base_name(path));
  gchar* raw = nullptr;
  gsize length = 0;
  GError* raw_error = nullptr;
  if (!g_file_get_contents(path, &raw, &length, &raw_error)) {
    GErrorPtr error(raw_error);
    ZR_LOG_AS("load_from_file", "%s load failed: %s", path, error->message);
    return true;
  }
  GPtr<gchar> bytes(raw);
  fp_print_data* print = fp_print_data_from_data(reinterpret_cast<unsigned char*>(bytes.get()), length);
  if (print == nullptr) return true;
  if (loaded == ZR_MAX_TEMPLATES) {
    fp_print_data_free(print);
    ZR_LOG_AS(kLoadTag, "more than %d templates: '%s' and the files after it are left out", ZR_MAX_TEMPLATES,
              base_name(path));
    return false;
  }
  set->fp_data_list[loaded] = print;
  set->fp_data_file[loaded] = index;
  ++loaded;
  return true;
}

// A failed walk: no files, no prints.
void drop_all(fp_template_t* set, int& loaded) {
  for (int i = 0; i < loaded; ++i) {
    fp_print_data_free(set->fp_data_list[i]);
    set->fp_data_list[i] = nullptr;
  }
  loaded = 0;
  release_names(&set->namelist);
  set->names_size = -1;
}

}  // namespace

fp_template_t* tpls_data_load(const char* dir) {
  auto* set = g_new0(fp_template_t, 1);
  set->names_size = -1;
  int loaded = 0;
  std::vector<TopEntry> top;
  if (list_top(dir, top)) {
    // The walk goes a directory at a time, in version order, and ends once the set is
    // full: a store of a thousand users is read only as far as its first fifty prints
    // and one more.
    // After that, the remaining files of `dir` itself are still listed (they cost no
    // reading), the remaining directories are not.
    int count = 0;
    bool more = true;
    for (const TopEntry& entry : top) {
      if (!more && entry.isDir) continue;
      const int from = count;
      const bool listed = entry.isDir ? append_directory(set, count, entry) : append_name(set, count, entry.key.c_str());
      if (!listed) {
        if (count >= 0) ZR_LOG_AS(kWalkTag, "%s: %d", strerror(ENOMEM), ENOMEM);
        drop_all(set, loaded);
        count = -1;
        break;
      }
      for (int i = from; i < count && more; ++i) more = load_file(set, i, loaded);
    }
    if (count >= 0) set->names_size = count;
  }
  ZR_LOG_AS(kLoadTag, "there %s %d template%s loaded.", loaded < 2 ? "is" : "are", loaded, loaded < 2 ? "" : "s");
  return set;
}

int tpls_data_free(fp_template_t* set) {
  if (set == nullptr) return 0;
  for (int i = 0; i < ZR_MAX_TEMPLATES && set->fp_data_list[i] != nullptr; ++i) {
    fp_print_data_free(set->fp_data_list[i]);
  }
  g_free(set->namelist);
  g_free(set);
  return 0;
}

int tpls_data_save(const char* path, fp_print_data* print) {
  if (print == nullptr) {
    ZR_LOG("Null pointer");
    return kNoPrint;
  }
  unsigned char* raw = nullptr;
  size_t length = fp_print_data_get_data(print, &raw);
  std::unique_ptr<unsigned char, MallocFree> bytes(raw);
  if (length == 0) return kNoPrint;

  GPtr<gchar> parent(g_path_get_dirname(path));
  int r = g_mkdir_with_parents(parent.get(), 0700);
  if (r < 0) {
    ZR_LOG("couldn't create storage directory");
    return r;
  }
  ZR_LOG("saving '%s'...", base_name(path));
  // Staged and renamed into place: a reader sees the old or the new content, never a mix,
  // and the store never holds a partial or temporary file (template_staging.h).
  std::string message;
  if (int code = zr_write_whole_file(path, bytes.get(), length, &message)) {
    ZR_LOG("save failed: %s", message.c_str());
    return code;
  }
  return 0;
}

int tpls_data_import(const char* dir) {
  fp_template_t* set = tpls_data_load(dir);
  int r = fp_template_data_import(set->fp_data_list);
  tpls_data_free(set);
  return r;
}
