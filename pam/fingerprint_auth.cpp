#include "fingerprint_auth.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <variant>

#include "interrupt_window.h"
#include "zv4471client/status_event.h"

namespace zvpam {

namespace {
// Statuses that were not the module's own are logged one by one up to this many, then
// counted (someone sending many must not flood the auth log).
constexpr int kIgnoredLogged = 3;
}  // namespace

FingerprintAuth::FingerprintAuth(zvclient::Device& dev, std::string id, const ModuleOptions& opts, Conversation& conv,
                                 DebugLog log)
    : dev_(dev), id_(std::move(id)), opts_(opts), conv_(conv), log_(std::move(log)) {
  deadline_ = Clock::now() + opts_.timeout;
}

FingerprintAuth::~FingerprintAuth() {
  // run() left early (an exception): the sensor is still released.
  try {
    cleanUp();
  } catch (...) {
  }
}

FingerprintAuth::Clock::time_point FingerprintAuth::stepDeadline() const {
  return std::min(deadline_, Clock::now() + kBusStepBound);
}

bool FingerprintAuth::interrupted() const { return window_ != nullptr && window_->interrupted(); }

template <class... O>
bool FingerprintAuth::await(dbus1::iface::Pending<O...>& call, Clock::time_point until) {
  for (;;) {
    // In slices while the person may press Ctrl-C; one wait otherwise.
    auto slice = window_ != nullptr ? std::min(until, Clock::now() + kInterruptSlice) : until;
    if (call.Ready(slice)) return true;
    if (Clock::now() >= until || interrupted()) return false;
  }
}

template <class... O>
bool FingerprintAuth::answered(dbus1::iface::Pending<O...>& call, const char* method) {
  if (await(call, deadline_)) return true;
  problem_ = interrupted() ? "interrupted (Ctrl-C)" : std::string(method) + ": no reply in time";
  return false;
}

Result FingerprintAuth::unavailable(std::string why, Result::Severity sev) const {
  return Result{Outcome::Unavailable, sev, std::move(why)};
}

Result FingerprintAuth::conversationFailed() {
  return Result{Outcome::ConversationFailed, Result::Severity::Error, "the conversation failed"};
}

bool FingerprintAuth::hasFingers() {
  auto listing = dev_.bus().ListFingersAsync(id_);
  if (!answered(listing, "ListFingers")) return false;
  // A user who never enrolled has no directory in the store: no fingers.
  auto [fingers, e] = zvclient::fingerList(listing.Wait());
  if (e) {
    if (zvclient::isUnreachable(e)) {
      problem_ = "service not reachable: " + e.message();
    } else {
      problem_ = "listing the fingers: " + e.message();
    }
    return false;
  }
  if (fingers.empty()) {
    problem_ = "no finger enrolled";
    problemSeverity_ = Result::Severity::Normal;
    return false;
  }
  log_(fmt::format("{} finger(s) enrolled for {}", fingers.size(), id_));
  return true;
}

bool FingerprintAuth::claim() {
  zvclient::PendingCall pending = dev_.bus().ClaimAsync(id_, true);
  if (!await(pending, deadline_)) {
    // The time is up, but the claim may still succeed: wait for it a while, to release it.
    problem_ = "Claim: no reply in time";
    if (!await(pending, Clock::now() + kCleanUpWait)) return false;
    if (!pending.Wait()) claimed_ = true;  // cleanUp releases it if the state says so
    return false;
  }
  if (dbus1::Err err = pending.Wait()) {
    problem_ = "claiming the sensor: " + err.message();  // "device has been claimed": someone else has it
    problemSeverity_ = Result::Severity::Normal;
    return false;
  }
  claimed_ = true;
  // The claim reports no error when the sensor fails to open: the state tells.
  auto [state, err] = dev_.state(stepDeadline());
  if (err) {
    problem_ = "reading the state: " + err.message();
    return false;
  }
  if (!(state & zvclient::kStateClaimed)) {
    claimed_ = false;
    problem_ = "the sensor could not be opened";
    return false;
  }
  return Clock::now() < deadline_;
}

void FingerprintAuth::noteIgnored(const StatusFilter::Verdict& v) {
  if (++ignored_ <= kIgnoredLogged) log_("ignored: " + v.why);
}

bool FingerprintAuth::startVerify() {
  filter_->verifyStarted();
  zvclient::PendingCall started = dev_.bus().VerifyAsync("any");
  if (!answered(started, "Verify")) {
    verifying_ = true;  // it may have started after all: stop it
    return false;
  }
  if (dbus1::Err err = started.Wait()) {
    problem_ = "starting the verification: " + err.message();
    return false;
  }
  verifying_ = true;
  // What the service sent before this reply belongs to an earlier verification.
  filter_->verifyAnswered(started.ReplySerial());
  return true;
}

Result FingerprintAuth::follow() {
  int tries = 0;
  for (;;) {
    std::optional<dbus1::Signal> sig;
    std::optional<std::monostate> gone;
    auto slice = std::min(deadline_, Clock::now() + kInterruptSlice);
    const dbus1::Subscription& sub = statuses_.Sub();
    int got = dbus1::SelectUntil({sub.Signals().Recv(sig), sub.OwnerLost().Done().Recv(gone)}, slice).index;
    if (interrupted()) return unavailable("interrupted (Ctrl-C)", Result::Severity::Normal);
    if (got < 0) {
      if (Clock::now() < deadline_) continue;
      if (!conv_.error(kTimeUp)) return conversationFailed();
      return unavailable("time is up", Result::Severity::Normal);
    }
    if (got == 1 || !sig) {
      verifying_ = claimed_ = false;  // nothing left to stop or release
      return unavailable(got == 1 ? "the service left the bus" : "the bus connection was lost");
    }
    StatusFilter::Verdict v = filter_->judge(*sig);
    if (v.kind != StatusFilter::Kind::Status) {
      noteIgnored(v);
      continue;
    }
    zvclient::StatusEvent e = zvclient::interpretStatus(zvclient::Operation::Verify, v.code, v.msg);
    switch (e.kind) {
      case zvclient::EventKind::Matched:
        verifying_ = false;
        return Result{Outcome::Match, Result::Severity::Normal, "match"};
      case zvclient::EventKind::NoMatch:
        verifying_ = false;
        ++tries;
        log_(fmt::format("no match ({} of {})", tries, opts_.maxTries));
        if (tries >= opts_.maxTries) {
          if (!conv_.error(kNoMatchLast)) return conversationFailed();
          return Result{Outcome::TriesUsedUp, Result::Severity::Failure, fmt::format("no match in {} tries", tries)};
        }
        if (!conv_.error(kNoMatch)) return conversationFailed();
        if (!startVerify())
          return unavailable(problem_, interrupted() ? Result::Severity::Normal : Result::Severity::Error);
        break;
      case zvclient::EventKind::Retry:
        log_("retry: " + e.advice);
        if (!conv_.info(e.advice)) return conversationFailed();
        break;
      case zvclient::EventKind::Failed:
        verifying_ = false;
        return unavailable("verification failed: " + e.advice);
      default:
        log_(fmt::format("status {} ignored", v.code));
        break;
    }
  }
}

void FingerprintAuth::cleanUp() {
  window_ = nullptr;  // stopping and releasing are not cut short by Ctrl-C
  if (verifying_) {
    zvclient::PendingCall stopped = dev_.bus().StopVerifyAsync();
    if (!await(stopped, Clock::now() + kCleanUpWait))
      log_("StopVerify: no reply in time");
    else if (dbus1::Err err = stopped.Wait())
      log_("stopping the verification: " + err.message());
    verifying_ = false;
  }
  if (claimed_) {
    auto [state, err] = dev_.state(Clock::now() + kCleanUpWait);
    if (err || (state & zvclient::kStateClaimed)) {
      zvclient::PendingCall released = dev_.bus().ClaimAsync(id_, false);
      if (!await(released, Clock::now() + kCleanUpWait))
        log_("releasing the sensor: no reply in time");
      else if (dbus1::Err rerr = released.Wait())
        log_("releasing the sensor: " + rerr.message());
      else
        log_("sensor released");
    }
    claimed_ = false;
  }
  statuses_ = {};  // the subscription ends
}

Result FingerprintAuth::run() {
  using Sev = Result::Severity;
  if (!hasFingers())
    return unavailable(problem_, interrupted() ? Sev::Normal : problemSeverity_);
  // Subscribed before the claim, so no status of this verification can be missed; the
  // subscription knows the service's owner from here on.
  auto [statuses, err] = dev_.subscribe(zvclient::Operation::Verify, stepDeadline());
  if (err) return unavailable("subscribing to the status: " + err.message());
  statuses_ = std::move(statuses);
  std::string owner = statuses_.Sub().Owner();
  if (owner.empty()) return unavailable("the service has no owner on the bus");
  filter_.emplace(owner, id_);
  Result result = unavailable(problem_);
  std::optional<InterruptWindow> window;
  if (!claim()) {
    result = unavailable(problem_, problemSeverity_);
  } else if (!startVerify()) {
    result = unavailable(problem_);
  } else {
    // The finger prompt: Ctrl-C from here on means the person wants the password.
    window.emplace();
    window_ = &*window;
    log_("verification started");
    result = conv_.info(kPlaceFinger) ? follow() : conversationFailed();
  }
  cleanUp();  // before the window closes: a Ctrl-C meanwhile is still the module's
  if (ignored_ > 0) result.text += fmt::format(" ({} signal(s) not the module's own ignored)", ignored_);
  if (ignored_ > 0 && result.severity == Sev::Normal) result.severity = Sev::Failure;
  return result;
}

}  // namespace zvpam
