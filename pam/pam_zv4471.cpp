// pam_zv4471: fingerprint authentication through the zv4471 service, for PAM's auth phase.
//
// It runs inside login, sudo, su and screen lockers, so it leaves nothing behind when it
// returns: its bus connection is its own (never the process's shared one) and is closed
// with every thread it started; no deadline timer is used (it would start the library's
// timer thread); the connection's threads start with every signal blocked, so none takes
// a signal meant for the host program; nothing touches signal handlers or the environment.
#include <pwd.h>
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <security/pam_modutil.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "dbus1/transport/auth.h"
#include "device.h"
#include "fingerprint_auth.h"
#include "options.h"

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

// Blocks every signal in the calling thread while it lives; threads started meanwhile
// keep that mask.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

int toPam(zvpam::Outcome o) {
  switch (o) {
    case zvpam::Outcome::Match: return PAM_SUCCESS;
    case zvpam::Outcome::NoMatch: return PAM_AUTH_ERR;
    case zvpam::Outcome::ConversationFailed: return PAM_CONV_ERR;
    case zvpam::Outcome::Unavailable: break;
  }
  return PAM_AUTHINFO_UNAVAIL;
}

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
  std::string id = user;
  if (opts.numericId) {
    const passwd* pw = pam_modutil_getpwnam(pamh, user);
    if (pw == nullptr) return PAM_USER_UNKNOWN;
    id = std::to_string(pw->pw_uid);
  }

  // The bus checks the credentials of the process, its effective user (a setuid program
  // such as su runs as root with the caller's real user id).
  dbus1::AuthList auth{dbus1::AuthExternal(std::to_string(::geteuid()))};
  std::unique_ptr<zvctl::Device> dev;
  {
    SignalsBlocked blocked;
    auto [d, err] = zvctl::Device::connectPrivate(dbus1::getSystemBusPlatformAddress(), auth, dbus1::kNoDeadline);
    if (err) {
      log("system bus not reachable: " + err.message());
      return PAM_AUTHINFO_UNAVAIL;
    }
    dev = std::move(d);
  }
  PamConversation conv(pamh);
  zvpam::FingerprintAuth attempt(*dev, id, opts, conv, log);
  zvpam::Outcome outcome = attempt.run();
  dev.reset();  // closed, and its threads ended
  attempt.dropAbandoned();
  log(std::string("result: ") + pam_strerror(pamh, toPam(outcome)));
  return toPam(outcome);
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
