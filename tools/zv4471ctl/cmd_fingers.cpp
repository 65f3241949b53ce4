// zv4471ctl list, rename, delete, delete-all: the stored fingers, without a claim.
#include <fmt/format.h>

#include "commands.h"
#include "connect.h"
#include "exit_codes.h"
#include "zv4471/device_bus.h"

namespace zvctl {

namespace {

// Lists the whole store with one call. An entry that parseStoreEntry cannot split is still shown,
// as its raw path, rather than dropped.
int listAllUsers(const Device& dev, Output& out) {
  auto [entries, err] = dev.bus().ListFingers(zv4471::kAllUsersId);
  if (err) return out.fail(zvclient::replyError(err, zvclient::methodName("ListFingers")));
  // JSON output is one line for the whole list, so the objects are gathered here, joined by
  // commas; text lines go out one by one. With no entries the array is "[]".
  std::string items;
  for (const std::string& entry : entries) {
    auto f = zvclient::parseStoreEntry(entry);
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
  auto [dev, cerr] = connectDevice(inv);
  if (cerr) return out.fail(cerr);
  // Must come before args[0] is read: with --all-users the parser leaves args empty.
  if (inv.allUsers) return listAllUsers(*dev, out);
  const std::string& user = inv.args[0];
  // A user who never enrolled has no directory in the store: that is an empty list.
  auto [fingers, err] = zvclient::fingerList(dev->bus().ListFingers(user));
  if (err) return out.fail(err);
  // An empty list still gives a JSON line, while text output prints nothing; both exit with
  // kExitOk.
  if (out.json()) {
    out.emit(JsonLine().add("event", "fingers").add("user", user).add("fingers", fingers));
  } else {
    for (const std::string& f : fingers) out.text(f);
  }
  return kExitOk;
}

int runRename(const Invocation& inv, Output& out) {
  // The parser has made sure of three arguments. The references point into inv, which outlives the
  // call.
  const std::string &user = inv.args[0], &finger = inv.args[1], &newName = inv.args[2];
  auto [dev, cerr] = connectDevice(inv);
  if (cerr) return out.fail(cerr);
  // An Err that tests true is a failure, so the "renamed" line appears only after the service has
  // replied without one.
  if (dbus1::Err err = dev->bus().RenameFinger(user, finger, newName)) return out.fail(err);
  if (out.json())
    out.emit(JsonLine().add("event", "renamed").add("user", user).add("finger", finger).add("new_name", newName));
  else
    out.text(fmt::format("renamed {} of {} to {}", finger, user, newName));
  return kExitOk;
}

int runDelete(const Invocation& inv, Output& out) {
  const std::string &user = inv.args[0], &finger = inv.args[1];
  auto [dev, cerr] = connectDevice(inv);
  if (cerr) return out.fail(cerr);
  // Sent at once, without asking the user to confirm.
  if (dbus1::Err err = dev->bus().DeleteFinger(user, finger)) return out.fail(err);
  if (out.json())
    out.emit(JsonLine().add("event", "deleted").add("user", user).add("finger", finger));
  else
    out.text(fmt::format("deleted {} of {}", finger, user));
  return kExitOk;
}

int runDeleteAll(const Invocation& inv, Output& out) {
  const std::string& user = inv.args[0];
  auto [dev, cerr] = connectDevice(inv);
  if (cerr) return out.fail(cerr);
  // One call removes all of the user's fingers, so there is no loop here that could stop halfway.
  if (dbus1::Err err = dev->bus().DeleteAllFingers(user)) return out.fail(err);
  if (out.json())
    out.emit(JsonLine().add("event", "deleted-all").add("user", user));
  else
    out.text(fmt::format("deleted every finger of {}", user));
  return kExitOk;
}

}  // namespace zvctl
