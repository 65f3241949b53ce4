// The stored-finger methods: they work on the template files directly, without the
// sensor and without a claim.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>

#include "dbus1/wire/quote.h"
#include "dbus1/wire/wire_rules.h"
#include "demo.h"
#include "errors.h"
#include "file_ops.h"
#include "func_name.h"
#include "logger.h"
#include "zv4471/device_bus.h"

namespace zv {

namespace {

// "2024-05-01 12:03:07" in local time.
std::string localTimeText(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

std::string workingDir() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

// The all-users listing's separator between working directory and path.
std::string separatorFor(const std::string& os) {
  if (os == "windows") return "\\";
  if (os == "linux") return "/";
  return "";
}

// A listed name must be valid UTF-8 to go out in the reply; a file whose name is not
// stays where it is, left out of the listing with a log line.
bool sendable(const std::string& name) {
  if (dbus1::isValidUtf8(name)) return true;
  log.Warningf("%s is not valid UTF-8: left out of the listing", dbus1::quote(name));
  return false;
}

// The visitor of the all-users walk: every entry that is not a directory.
void Listfunc(std::vector<std::string>& list, const std::string& prefix, const std::string& path, bool isDir) {
  if (!isDir && sendable(prefix + path)) list.push_back(prefix + path);
}

// The line the listing starts with, also where a verification asks for it.
constexpr const char* kListEnter = "Demo::ListFingers";

struct Finger {
  std::string name;
  std::chrono::system_clock::time_point created;
};

void logFingers(const std::vector<Finger>& fingers) {
  for (const auto& f : fingers) log.Debugf("文件名: %s, 创建时间(近似): %s", f.name, localTimeText(f.created));
}

}  // namespace

std::tuple<std::vector<std::string>, dbus1::Err> Demo::ListFingers(const dbus1::Message& call, const std::string& id) {
  // Arguments first, then the caller's rights, then the store: a refusal for another
  // user's id is the same whether or not that user has fingers.
  if (!isPathComponent(id)) return {std::vector<std::string>{}, errTypeArgs};
  if (dbus1::Err e = permit(callerOf(call), id, Scope::Verify)) return {std::vector<std::string>{}, e};
  return listFingers(id, false);
}

std::tuple<std::vector<std::string>, dbus1::Err> Demo::listFingers(const std::string& id, bool firstOnly) {
  log.Debugf("'%s' enter.", kListEnter);
  if (isStateLocked.load() != 0) {
    log.Debugf("stateLocker locked");
    isStateLocked.store(0);
  }
  if (!isPathComponent(id)) return {std::vector<std::string>{}, errTypeArgs};

  if (id == zv4471::kAllUsersId) {
    std::vector<std::string> list;
    const std::string prefix = workingDir() + separatorFor(env.os);
    auto err = walk(env.storeRoot, [&](const std::string& path, bool isDir) {
      Listfunc(list, prefix, path, isDir);
      return !firstOnly || list.empty();
    });
    if (err) {
      log.Error("Walk():", err.message());
      return {std::vector<std::string>{}, err};
    }
    return {list, dbus1::Err{}};
  }

  const std::string dir = joinPath({env.storeRoot, id});
  std::vector<DirEntry> entries;
  if (auto err = readDir(dir, entries)) {
    log.Debugf("ReadDir null");
    return {std::vector<std::string>{}, err};
  }
  // Each file's time is read once; the order is the enrollment order.
  std::vector<Finger> fingers;
  for (const auto& e : entries) {
    if (!e.isDir && sendable(e.name)) fingers.push_back({e.name, getCreationTime(joinPath({dir, e.name}))});
  }
  log.Debugf("========== 排序前 ==========");
  logFingers(fingers);
  std::stable_sort(fingers.begin(), fingers.end(),
                   [](const Finger& a, const Finger& b) { return a.created < b.created; });
  log.Debugf("========== 排序后 ==========");
  logFingers(fingers);

  std::vector<std::string> names;
  for (const auto& f : fingers) {
    log.Debugf("finfo.Name: %s", f.name);
    names.push_back(f.name);
  }
  return {names, dbus1::Err{}};
}

dbus1::Err Demo::RenameFinger(const dbus1::Message& call, const std::string& id, const std::string& fingerName,
                              const std::string& newName) {
  log.Debugf("'%s' enter.", runFuncName());
  log.Debugf("id: %s, fingerName: %s, newName: %s", id, fingerName, newName);
  if (enrollWorking.Get() || verifyWorking.Get()) return dbus1::Err::plain("Has a enroll or verify in process");
  if (!isPathComponent(id) || !isPathComponent(fingerName) || !isPathComponent(newName)) return errTypeArgs;
  if (dbus1::Err e = permit(callerOf(call), id, Scope::Enroll)) return e;
  const std::string from = joinPath({env.storeRoot, id, fingerName});
  const std::string to = joinPath({env.storeRoot, id, newName});
  if (rename(from.c_str(), to.c_str()) != 0) {
    auto err = linkError("rename", from, to, errno);
    log.Errorf("faild to rename file.");
    return err;
  }
  return {};
}

dbus1::Err Demo::DeleteFinger(const dbus1::Message& call, const std::string& id, const std::string& fingerName) {
  log.Debugf("'%s' enter.", runFuncName());
  log.Debugf("id: %s, fingerName: %s", id, fingerName);
  if (enrollWorking.Get() || verifyWorking.Get()) return dbus1::Err::plain("Has a enroll or verify in process");
  if (!isPathComponent(id) || !isPathComponent(fingerName)) return errTypeArgs;
  if (dbus1::Err e = permit(callerOf(call), id, Scope::Enroll)) return e;
  return removePath(joinPath({env.storeRoot, id, fingerName}));
}

dbus1::Err Demo::DeleteAllFingers(const dbus1::Message& call, const std::string& id) {
  log.Debugf("'%s' enter.", runFuncName());
  if (enrollWorking.Get() || verifyWorking.Get()) return dbus1::Err::plain("Has a enroll or verify in process");
  if (!isPathComponent(id)) return errTypeArgs;
  if (dbus1::Err e = permit(callerOf(call), id, Scope::Enroll)) return e;
  return removeAll(joinPath({env.storeRoot, id}));
}

}  // namespace zv
