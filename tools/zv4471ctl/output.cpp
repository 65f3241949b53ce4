#include "output.h"

#include "device.h"
#include "exit_codes.h"

namespace zvctl {

void Output::error(const std::string& message, const JsonLine& fields) {
  if (!json_) {
    err_ << "zv4471ctl: " << message << std::endl;
    return;
  }
  emit(JsonLine().add("event", "error").add("message", message).append(fields));
}

int Output::fail(const dbus1::Err& err) {
  if (isUnreachable(err)) {
    error("service not reachable: " + err.message(), JsonLine().add("reachable", false));
    return kExitUnreachable;
  }
  error(err.message());
  return kExitFailed;
}

}  // namespace zvctl
