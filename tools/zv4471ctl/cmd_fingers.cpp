// zv4471ctl list, rename, delete, delete-all: the stored fingers, without a claim.
#include <fmt/format.h>

#include "commands.h"
#include "device.h"
#include "exit_codes.h"
#include "store_entry.h"
#include "zv4471/device_bus.h"

namespace zvctl {

namespace {

// Connects and calls; reports a failure and gives its exit status, or kExitOk with the
// completed call in `done`.
int request(const Invocation& inv, Output& out, const std::string& method, dbus1::Value::List args,
            std::shared_ptr<dbus1::Call>& done) {
  auto [dev, err] = Device::connect(inv.address);
  if (err) return out.fail(err);
  dev->allowInteraction(inv.interactive);
  done = dev->call(method, std::move(args));
  return kExitOk;
}

int listAllUsers(const Invocation& inv, Output& out) {
  std::shared_ptr<dbus1::Call> call;
  if (int st = request(inv, out, "ListFingers", dbus1::Args(std::string(zv4471::kAllUsersId)), call)) return st;
  std::vector<std::string> entries;
  if (dbus1::Err e = storeReply(*call, entries)) return out.fail(e);
  std::string items;
  for (const std::string& entry : entries) {
    auto f = parseStoreEntry(entry);
    if (out.json()) {
      JsonLine item = f ? JsonLine().add("user", f->user).add("finger", f->finger) : JsonLine().add("path", entry);
      items += (items.empty() ? "" : ",") + item.str();
    } else {
      out.text(f ? f->user + "\t" + f->finger : entry);
    }
  }
  if (out.json()) out.emit(JsonLine().add("event", "fingers").add("all_users", true).addRaw("fingers", "[" + items + "]"));
  return kExitOk;
}

}  // namespace

int runList(const Invocation& inv, Output& out) {
  if (inv.allUsers) return listAllUsers(inv, out);
  const std::string& user = inv.args[0];
  std::shared_ptr<dbus1::Call> call;
  if (int st = request(inv, out, "ListFingers", dbus1::Args(user), call)) return st;
  std::vector<std::string> fingers;
  if (dbus1::Err e = storeReply(*call, fingers)) {
    // A user who never enrolled has no directory in the store: that is an empty list.
    if (!call->Err || !isMissingUserDirectory(call->Err.message())) return out.fail(e);
  }
  if (out.json()) {
    out.emit(JsonLine().add("event", "fingers").add("user", user).add("fingers", fingers));
  } else {
    for (const std::string& f : fingers) out.text(f);
  }
  return kExitOk;
}

int runRename(const Invocation& inv, Output& out) {
  const std::string &user = inv.args[0], &finger = inv.args[1], &newName = inv.args[2];
  std::shared_ptr<dbus1::Call> call;
  if (int st = request(inv, out, "RenameFinger", dbus1::Args(user, finger, newName), call)) return st;
  if (call->Err) return out.fail(call->Err);
  if (out.json())
    out.emit(JsonLine().add("event", "renamed").add("user", user).add("finger", finger).add("new_name", newName));
  else
    out.text(fmt::format("renamed {} of {} to {}", finger, user, newName));
  return kExitOk;
}

int runDelete(const Invocation& inv, Output& out) {
  const std::string &user = inv.args[0], &finger = inv.args[1];
  std::shared_ptr<dbus1::Call> call;
  if (int st = request(inv, out, "DeleteFinger", dbus1::Args(user, finger), call)) return st;
  if (call->Err) return out.fail(call->Err);
  if (out.json())
    out.emit(JsonLine().add("event", "deleted").add("user", user).add("finger", finger));
  else
    out.text(fmt::format("deleted {} of {}", finger, user));
  return kExitOk;
}

int runDeleteAll(const Invocation& inv, Output& out) {
  const std::string& user = inv.args[0];
  std::shared_ptr<dbus1::Call> call;
  if (int st = request(inv, out, "DeleteAllFingers", dbus1::Args(user), call)) return st;
  if (call->Err) return out.fail(call->Err);
  if (out.json())
    out.emit(JsonLine().add("event", "deleted-all").add("user", user));
  else
    out.text(fmt::format("deleted every finger of {}", user));
  return kExitOk;
}

}  // namespace zvctl
