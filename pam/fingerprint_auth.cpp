#include "fingerprint_auth.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <variant>

#include "interrupt_window.h"
#include "status_event.h"
#include "store_entry.h"

namespace zvpam {

namespace {
// Statuses that were not the module's own are logged one by one up to this many, then
// counted (someone sending many must not flood the auth log).
constexpr int kIgnoredLogged = 3;
}  // namespace

FingerprintAuth::FingerprintAuth(zvctl::Device& dev, std::string id, const ModuleOptions& opts, Conversation& conv,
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

std::shared_ptr<dbus1::Call> FingerprintAuth::await(const std::shared_ptr<dbus1::Call>& call,
                                                    Clock::time_point until) {
  std::optional<std::shared_ptr<dbus1::Call>> done;
  for (;;) {
    // In slices while the person may press Ctrl-C; one wait otherwise.
    auto slice = window_ != nullptr ? std::min(until, Clock::now() + kInterruptSlice) : until;
    if (dbus1::SelectUntil({call->Done.Recv(done)}, slice).index >= 0) return done && *done ? *done : call;
    if (Clock::now() >= until || interrupted()) break;
  }
  abandoned_.push_back(call);
  return nullptr;
}

std::shared_ptr<dbus1::Call> FingerprintAuth::call(const std::string& method, dbus1::Value::List args) {
  auto done = await(dev_.start(method, std::move(args)), deadline_);
  if (!done) problem_ = interrupted() ? "interrupted (Ctrl-C)" : method + ": no reply in time";
  return done;
}

void FingerprintAuth::dropAbandoned() {
  for (auto& c : abandoned_) {
    std::shared_ptr<dbus1::Call> taken;
    c->Done.tryRecv(taken);
  }
  abandoned_.clear();
}

Result FingerprintAuth::unavailable(std::string why, Result::Severity sev) const {
  return Result{Outcome::Unavailable, sev, std::move(why)};
}

Result FingerprintAuth::conversationFailed() {
  return Result{Outcome::ConversationFailed, Result::Severity::Error, "the conversation failed"};
}

bool FingerprintAuth::hasFingers() {
  auto listed = call("ListFingers", dbus1::Args(id_));
  if (!listed) return false;
  std::vector<std::string> fingers;
  if (dbus1::Err e = zvctl::storeReply(*listed, fingers)) {
    // A user who never enrolled has no directory in the store.
    if (listed->Err && zvctl::isMissingUserDirectory(listed->Err.message())) {
      problem_ = "no finger enrolled";
      problemSeverity_ = Result::Severity::Normal;
    } else if (zvctl::isUnreachable(e)) {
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
  auto pending = dev_.start("Claim", dbus1::Args(id_, true));
  auto done = await(pending, deadline_);
  if (!done) {
    // The time is up, but the claim may still succeed: wait for it a while, to release it.
    problem_ = "Claim: no reply in time";
    abandoned_.pop_back();
    done = await(pending, Clock::now() + kCleanUpWait);
    if (!done) return false;
    if (!done->Err) claimed_ = true;  // cleanUp releases it if the state says so
    return false;
  }
  if (done->Err) {
    problem_ = "claiming the sensor: " + done->Err.message();  // "device has been claimed": someone else has it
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
  if (!(state & zvctl::kStateClaimed)) {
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
  auto started = call("Verify", dbus1::Args(std::string("any")));
  if (!started) {
    verifying_ = true;  // it may have started after all: stop it
    return false;
  }
  if (started->Err) {
    problem_ = "starting the verification: " + started->Err.message();
    return false;
  }
  verifying_ = true;
  // What the service sent before this reply belongs to an earlier verification.
  filter_->verifyAnswered(started->ReplySerial);
  return true;
}

Result FingerprintAuth::follow() {
  int tries = 0;
  for (;;) {
    std::optional<dbus1::Signal> sig;
    std::optional<std::monostate> gone;
    auto slice = std::min(deadline_, Clock::now() + kInterruptSlice);
    int got = dbus1::SelectUntil({signals_.Recv(sig), sub_.OwnerLost().Done().Recv(gone)}, slice).index;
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
    zvctl::StatusEvent e = zvctl::interpretStatus(zvctl::Operation::Verify, v.code, v.msg);
    switch (e.kind) {
      case zvctl::EventKind::Matched:
        verifying_ = false;
        return Result{Outcome::Match, Result::Severity::Normal, "match"};
      case zvctl::EventKind::NoMatch:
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
      case zvctl::EventKind::Retry:
        log_("retry: " + e.advice);
        if (!conv_.info(e.advice)) return conversationFailed();
        break;
      case zvctl::EventKind::Failed:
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
    auto stopped = await(dev_.start("StopVerify"), Clock::now() + kCleanUpWait);
    if (!stopped)
      log_("StopVerify: no reply in time");
    else if (stopped->Err)
      log_("stopping the verification: " + stopped->Err.message());
    verifying_ = false;
  }
  if (claimed_) {
    auto [state, err] = dev_.state(Clock::now() + kCleanUpWait);
    if (err || (state & zvctl::kStateClaimed)) {
      auto released = await(dev_.start("Claim", dbus1::Args(id_, false)), Clock::now() + kCleanUpWait);
      if (!released)
        log_("releasing the sensor: no reply in time");
      else if (released->Err)
        log_("releasing the sensor: " + released->Err.message());
      else
        log_("sensor released");
    }
    claimed_ = false;
  }
  sub_.Cancel();
}

Result FingerprintAuth::run() {
  using Sev = Result::Severity;
  if (!hasFingers())
    return unavailable(problem_, interrupted() ? Sev::Normal : problemSeverity_);
  // Subscribed before the claim, so no status of this verification can be missed; the
  // subscription knows the service's owner from here on.
  auto [sub, err] = dev_.subscribe("VerifyStatus", signals_, stepDeadline());
  if (err) return unavailable("subscribing to the status: " + err.message());
  sub_ = std::move(sub);
  std::string owner = sub_.Owner();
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
