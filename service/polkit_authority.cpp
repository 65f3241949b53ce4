/*
 * Asks polkitd whether a caller may perform an action and turns the outcome into an Err: empty for
 * yes, permissionDenied for no or for a caller without a name, authorizationUnavailable when the
 * call fails. Check makes the call under a context that ends at the time bound or at the caller's
 * departure; both lead to the same error branch, where a shared flag tells them apart. The two
 * records carry the call's subject and its reply, and unavailable words the failures that are not
 * cancellations.
 */
#include "polkit_authority.h"

#include <fmt/format.h>

#include <map>

#include "dbus1/conn/object.h"
#include "dbus1/sync/context.h"
#include "dbus1/wire/bus_error.h"
#include "dbus1/wire/variant.h"
#include "logger.h"

namespace zv {
struct PolkitSubject {
  std::string kind;
  std::map<std::string, dbus1::Variant> details;
};
struct PolkitResult {
  bool authorized = false;
  bool challenge = false;
  std::map<std::string, std::string> details;
};
}  // namespace zv

// The fields stand in wire order: polkit defines the subject as (sa{sv}) and the result as
// (bba{ss}), so neither their order nor their types may change.
DBUS1_RECORD(zv::PolkitSubject, dbus1::field("Kind", &zv::PolkitSubject::kind),
             dbus1::field("Details", &zv::PolkitSubject::details));
DBUS1_RECORD(zv::PolkitResult, dbus1::field("Authorized", &zv::PolkitResult::authorized),
             dbus1::field("Challenge", &zv::PolkitResult::challenge), dbus1::field("Details", &zv::PolkitResult::details));

namespace zv {

namespace {
constexpr uint32_t kAllowUserInteraction = 1;

// Why polkitd could not be asked, in words for the caller.
std::string unavailable(const dbus1::Err& err) {
  if (const auto* e = err.as<dbus1::BusError>()) {
    if (e->Name == "org.freedesktop.DBus.Error.ServiceUnknown" || e->Name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
        e->Name == "org.freedesktop.DBus.Error.Spawn.ServiceNotFound")
      return "polkit is not running";
    if (e->Name == "org.freedesktop.DBus.Error.NoReply" || e->Name == "org.freedesktop.DBus.Error.Timeout" ||
        e->Name == "org.freedesktop.DBus.Error.TimedOut")
      return "polkit did not answer in time";
    return e->Name + ": " + e->message();
  }
  return err.message();
}
}  // namespace

dbus1::Err PolkitAuthority::Check(const Caller& caller, std::string_view action) {
  if (caller.name.empty()) return permissionDenied("the caller's user is unknown");
  // Goes out with the check and again with CancelCheckAuthorization, so it must differ between
  // checks; the first is "zv4471d-1".
  const std::string cancelId = fmt::format("zv4471d-{}", checks_.fetch_add(1) + 1);
  auto [ctx, cancel] = dbus1::WithTimeout(dbus1::Context::Background(), caller.interactive ? kInteractiveBound : kQuietBound);
  // Shared with the departure's listener, which may still run as this returns.
  auto left = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<void> watch;
  if (callers_)
    watch = callers_->OnDeparture(caller.name, [left, cancel = cancel] {
      *left = true;
      cancel();
    });

  const PolkitSubject subject{"system-bus-name", {{"name", dbus1::MakeVariantOf(caller.name)}}};
  dbus1::Object authority(conn_, kBusName, dbus1::ObjectPath(kPath));
  auto call = authority.CallWithContext(ctx, std::string(kInterface) + ".CheckAuthorization", 0,
                                        dbus1::Args(subject, std::string(action), std::map<std::string, std::string>{},
                                                    caller.interactive ? kAllowUserInteraction : 0u, cancelId));
  PolkitResult result;
  dbus1::Err err = call->Store(result);
  // Read before cancel() below, which ends the context itself and would make every failure look
  // like a cancellation.
  const bool ended = static_cast<bool>(ctx.Err());
  watch.reset();
  cancel();
  if (err) {
    // Looked at only after an error: an answer that was stored stands even if the context ended
    // meanwhile.
    if (ended) {
      // Not waited for: polkitd ends the check and its dialog, or has already.
      (void)authority.Call(std::string(kInterface) + ".CancelCheckAuthorization", dbus1::FlagNoReplyExpected,
                           dbus1::Args(cancelId));
      log.Infof("polkit check %s for %s cancelled: %s", cancelId, caller.name, *left ? "the caller left" : "time is up");
      return authorizationUnavailable(*left ? "the caller left" : "polkit did not answer in time");
    }
    log.Warningf("polkit check of %s for %s failed: %s", action, caller.name, err.message());
    return authorizationUnavailable(unavailable(err));
  }
  if (result.authorized) return {};
  // A challenge means that authentication could still gain the permission; without one the refusal
  // names just the action.
  if (result.challenge)
    return permissionDenied(std::string(action) + (caller.interactive ? " needs authentication and no authentication agent answered"
                                                                      : " needs authentication"));
  return permissionDenied(std::string(action));
}

}  // namespace zv
