// pam_zv4471: fingerprint authentication through the zv4471 service, for PAM's auth phase.
//
// It runs inside login, sudo, su and screen lockers, often setuid, so it trusts nothing the
// caller chose: it talks to the system bus's socket, or the unix: address the stack line
// names, never one from the environment; it asks only for users of the system's user
// database, never for the id that stands for every user, never for a login from another
// machine. It leaves nothing behind when it returns: its bus connection is its own (never
// the process's shared one) and is closed with every thread it started; every wait has a
// bound and none uses a deadline timer (it would start the library's timer thread); the
// connection's threads start with every signal blocked (the library's threads always do),
// so none takes a signal meant for the host program, and the host's own thread never has
// its signals blocked; SIGINT is the module's only while it waits for the finger
// (interrupt_window.h), and nothing else touches signal handlers or the environment.
#include <pwd.h>
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <security/pam_modutil.h>
#include <syslog.h>
#include <unistd.h>

#include <fmt/format.h>

#include <exception>
#include <string>

#include "dbus1/transport/auth.h"
#include "fingerprint_auth.h"
#include "login_checks.h"
#include "options.h"
#include "zv4471client/device.h"

#define ZV_PAM_ENTRY extern "C" __attribute__((visibility("default")))

namespace {

class PamConversation : public zvpam::Conversation {
 public:
  explicit PamConversation(pam_handle_t* pamh) : pamh_(pamh) {}
  bool info(const std::string& text) override { return pam_info(pamh_, "%s", text.c_str()) == PAM_SUCCESS; }
  bool error(const std::string& text) override { return pam_error(pamh_, "%s", text.c_str()) == PAM_SUCCESS; }

 private:
  pam_handle_t* pamh_;
};

int toPam(zvpam::Outcome o) {
  switch (o) {
    case zvpam::Outcome::Match: return PAM_SUCCESS;
    case zvpam::Outcome::TriesUsedUp: return PAM_MAXTRIES;
    case zvpam::Outcome::ConversationFailed: return PAM_CONV_ERR;
    case zvpam::Outcome::Unavailable: break;
  }
  return PAM_AUTHINFO_UNAVAIL;
}

int priorityOf(zvpam::Result::Severity s) {
  switch (s) {
    case zvpam::Result::Severity::Normal: return LOG_NOTICE;
    case zvpam::Result::Severity::Failure: return LOG_WARNING;
    case zvpam::Result::Severity::Error: break;
  }
  return LOG_ERR;
}

const char* item(pam_handle_t* pamh, int type) {
  const void* v = nullptr;
  if (pam_get_item(pamh, type, &v) != PAM_SUCCESS || v == nullptr) return nullptr;
  return static_cast<const char*>(v);
}

// The auth log's line for every outcome: who, from where, on which terminal, what
// happened. Always logged (not only with debug).
class AuthLog {
 public:
  AuthLog(pam_handle_t* pamh, std::string user) : pamh_(pamh), user_(std::move(user)) {
    const char* rhost = item(pamh, PAM_RHOST);
    const char* tty = item(pamh, PAM_TTY);
    where_ = fmt::format("rhost={} tty={}", rhost ? rhost : "", tty ? tty : "");
  }
  int outcome(int priority, int pamResult, const std::string& text) const {
    pam_syslog(pamh_, priority, "fingerprint for user %s (%s): %s: %s", user_.c_str(), where_.c_str(), text.c_str(),
               pam_strerror(pamh_, pamResult));
    return pamResult;
  }

 private:
  pam_handle_t* pamh_;
  std::string user_;
  std::string where_;
};

int authenticate(pam_handle_t* pamh, int argc, const char** argv) {
  zvpam::ModuleOptions opts = zvpam::parseOptions(argc, argv);
  for (const std::string& arg : opts.rejected) pam_syslog(pamh, LOG_ERR, "option not understood: %s", arg.c_str());
  auto log = [pamh, debug = opts.debug](const std::string& line) {
    if (debug) pam_syslog(pamh, LOG_DEBUG, "%s", line.c_str());
  };

  const char* user = nullptr;
  int r = pam_get_user(pamh, &user, nullptr);
  if (r != PAM_SUCCESS) return r;
  if (user == nullptr || *user == '\0') return PAM_USER_UNKNOWN;
  AuthLog authLog(pamh, user);
  if (opts.badBus)
    return authLog.outcome(LOG_ERR, PAM_AUTHINFO_UNAVAIL, "the bus= option names an address that is not unix:");

  // Nothing is asked of the service for a login from elsewhere: a touch at the machine
  // must not let a remote login in, nor a remote login hold the sensor.
  if (zvpam::isRemoteHost(item(pamh, PAM_RHOST)))
    return authLog.outcome(LOG_NOTICE, PAM_AUTHINFO_UNAVAIL, "remote login (PAM_RHOST), not asked");
  if (zvpam::sessionIsRemote())
    return authLog.outcome(LOG_NOTICE, PAM_AUTHINFO_UNAVAIL, "remote session, not asked");
  if (!opts.ignoreLid && zvpam::lidClosed())
    return authLog.outcome(LOG_NOTICE, PAM_AUTHINFO_UNAVAIL, "the lid is closed, not asked");

  // Only a user of the system's user database, under the id the service keeps.
  const passwd* pw = pam_modutil_getpwnam(pamh, user);
  if (pw == nullptr) return authLog.outcome(LOG_WARNING, PAM_USER_UNKNOWN, "no such user");
  std::string id = opts.numericId ? std::to_string(pw->pw_uid) : std::string(user);
  if (auto why = zvpam::refusedId(id))
    return authLog.outcome(LOG_ERR, PAM_AUTHINFO_UNAVAIL, "refused to ask for " + *why);

  // The bus checks the credentials of the process, its effective user (a setuid program
  // such as su runs as root with the caller's real user id).
  dbus1::AuthList auth{dbus1::AuthExternal(std::to_string(::geteuid()))};
  // The host's signals stay deliverable throughout: the connection's threads start with
  // every signal blocked (the library does that), and every wait here is bounded.
  auto [dev, err] =
      zvclient::Device::connectPrivate(opts.bus, auth, dbus1::DeadlineIn(zvpam::FingerprintAuth::kBusStepBound));
  if (err) return authLog.outcome(LOG_ERR, PAM_AUTHINFO_UNAVAIL, "system bus not reachable: " + err.message());
  PamConversation conv(pamh);
  zvpam::FingerprintAuth attempt(*dev, id, opts, conv, log);
  zvpam::Result result = attempt.run();
  dev.reset();  // closed, and its threads ended
  return authLog.outcome(priorityOf(result.severity), toPam(result.outcome), result.text);
}

}  // namespace

ZV_PAM_ENTRY int pam_sm_authenticate(pam_handle_t* pamh, int /*flags*/, int argc, const char** argv) {
  try {
    return authenticate(pamh, argc, argv);
  } catch (const std::exception& e) {
    pam_syslog(pamh, LOG_ERR, "%s", e.what());
  } catch (...) {
    pam_syslog(pamh, LOG_ERR, "unexpected failure");
  }
  return PAM_AUTHINFO_UNAVAIL;
}

ZV_PAM_ENTRY int pam_sm_setcred(pam_handle_t*, int, int, const char**) { return PAM_IGNORE; }
ZV_PAM_ENTRY int pam_sm_acct_mgmt(pam_handle_t*, int, int, const char**) { return PAM_IGNORE; }
ZV_PAM_ENTRY int pam_sm_open_session(pam_handle_t*, int, int, const char**) { return PAM_IGNORE; }
ZV_PAM_ENTRY int pam_sm_close_session(pam_handle_t*, int, int, const char**) { return PAM_IGNORE; }
ZV_PAM_ENTRY int pam_sm_chauthtok(pam_handle_t*, int, int, const char**) { return PAM_IGNORE; }
