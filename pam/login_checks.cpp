#include "login_checks.h"

#include <cstdlib>

#include "sensor/lid_state.h"
#include "zv4471/device_bus.h"

#if ZV_PAM_HAVE_SD_LOGIN
#include <systemd/sd-login.h>
#endif

namespace zvpam {

bool isRemoteHost(const char* rhost) { return rhost != nullptr && *rhost != '\0'; }

bool sessionIsRemote() {
#if ZV_PAM_HAVE_SD_LOGIN
  char* session = nullptr;
  if (sd_pid_get_session(0, &session) < 0 || session == nullptr) return false;
  int remote = sd_session_is_remote(session);
  std::free(session);
  return remote > 0;
#else
  return false;
#endif
}

bool lidClosed() { return get_lid_state() == 1; }

std::optional<std::string> refusedId(std::string_view id) {
  // That id claims the sensor for every user: a finger of anyone would match.
  if (id == zv4471::kAllUsersId) return "the id that stands for every user";
  if (id.empty()) return "an empty id";
  return std::nullopt;
}

}  // namespace zvpam
