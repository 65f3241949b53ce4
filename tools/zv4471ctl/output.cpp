#include "output.h"

#include "exit_codes.h"
#include "zv4471client/device.h"

namespace zvctl {

void Output::error(const std::string& message, const JsonLine& fields) {
  if (!json_) {
    err_ << "zv4471ctl: " << message << std::endl;
    return;
  }
  emit(JsonLine().add("event", "error").add("message", message).append(fields));
}

int Output::fail(const dbus1::Err& err) {
  if (zvclient::isUnreachable(err)) {
    error("service not reachable: " + err.message(), JsonLine().add("reachable", false));
    return kExitUnreachable;
  }
  if (zvclient::isRefusal(err)) {
    error(err.message(), JsonLine().add("authorized", false));
    // polkit wanted a password and nobody could ask for it: the usual reason is that no
    // authentication agent runs, which a silent refusal would hide.
    if (err.message().find("needs authentication") != std::string::npos && !json_)
      err_ << "zv4471ctl: no authentication agent asked for the password: run zv4471ctl on a terminal "
              "(it starts pkttyagent there) or in a desktop session with its authentication agent"
           << std::endl;
    return kExitNotAuthorized;
  }
  error(err.message());
  return kExitFailed;
}

}  // namespace zvctl
