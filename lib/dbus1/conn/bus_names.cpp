/*
 * Asks the bus daemon for names and gives them back through calls on the connection's bus object,
 * reading the numeric result from each reply. OwnName goes further and ties the name to a handle
 * that carries its release.
 */
#include "conn_impl.h"

namespace dbus1 {

std::pair<RequestNameReply, Err> connImpl::RequestName(const std::string& name, uint32_t flags) {
  wantMessages();  // calls to the name may come at any time
  auto call = busObj.Call("org.freedesktop.DBus.RequestName", 0, Args(name, flags));
  uint32_t reply = 0;
  // On failure the code is 0, which is none of the protocol's reply values, as these start at 1.
  if (Err e = call->Store(reply)) return {RequestNameReply(0), e};
  return {RequestNameReply(reply), {}};
}

std::pair<ReleaseNameReply, Err> connImpl::ReleaseName(const std::string& name) {
  auto call = busObj.Call("org.freedesktop.DBus.ReleaseName", 0, Args(name));
  uint32_t reply = 0;
  if (Err e = call->Store(reply)) return {ReleaseNameReply(0), e};
  return {ReleaseNameReply(reply), {}};
}

std::pair<OwnedName, Err> connImpl::OwnName(const BusName& name, uint32_t flags, Deadline deadline) {
  wantMessages();  // calls to the name may come at any time
  const std::string text = name.String();
  auto call = busObj.CallUntil(deadline, "org.freedesktop.DBus.RequestName", 0, Args(text, flags));
  uint32_t reply = 0;
  if (Err e = call->Store(reply)) return {OwnedName(), e};
  // Being queued for the name is no error here, so the handle's reply code must be read to tell
  // owner from waiter.
  if (reply == RequestNameReplyExists || reply == RequestNameReplyAlreadyOwner)
    return {OwnedName(), Err::make<NameTakenError>(text, reply == RequestNameReplyAlreadyOwner)};
  // Held weakly so that the release callback does not keep the connection alive; once the
  // connection is gone, the callback does nothing.
  std::weak_ptr<connImpl> weak = self();
  auto release = [weak, text] {
    if (auto c = weak.lock()) (void)c->busObj.Call("org.freedesktop.DBus.ReleaseName", FlagNoReplyExpected, Args(text));
  };
  return {OwnedName(release, name, RequestNameReply(reply)), Err()};
}

}  // namespace dbus1
