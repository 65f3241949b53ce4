#include "dbus1/conn/conn.h"

namespace dbus1 {

std::pair<RequestNameReply, Err> Conn::RequestName(const std::string& name, uint32_t flags) {
  wantMessages();  // calls to the name may come at any time
  auto call = busObj.Call("org.freedesktop.DBus.RequestName", 0, Args(name, flags));
  uint32_t reply = 0;
  if (Err e = call->Store(reply)) return {RequestNameReply(0), e};
  return {RequestNameReply(reply), {}};
}

std::pair<ReleaseNameReply, Err> Conn::ReleaseName(const std::string& name) {
  auto call = busObj.Call("org.freedesktop.DBus.ReleaseName", 0, Args(name));
  uint32_t reply = 0;
  if (Err e = call->Store(reply)) return {ReleaseNameReply(0), e};
  return {ReleaseNameReply(reply), {}};
}

}  // namespace dbus1
