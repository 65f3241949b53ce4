#include "fingerprint_auth.h"

#include <fmt/format.h>

#include <optional>

#include "status_event.h"
#include "store_entry.h"

namespace zvpam {

namespace {
// How long stopping and releasing are waited for, also once the time is up.
constexpr std::chrono::seconds kCleanUpWait{5};
}  // namespace

FingerprintAuth::FingerprintAuth(zvctl::Device& dev, std::string user, const ModuleOptions& opts,
                                 Conversation& conv, DebugLog log)
    : dev_(dev), user_(std::move(user)), opts_(opts), conv_(conv), log_(std::move(log)) {
  deadline_ = Clock::now() + opts_.timeout;
}

FingerprintAuth::~FingerprintAuth() {
  // run() left early (an exception): the sensor is still released.
  try {
    cleanUp();
  } catch (...) {
  }
}

std::shared_ptr<dbus1::Call> FingerprintAuth::await(const std::shared_ptr<dbus1::Call>& call,
                                                    Clock::time_point until) {
  std::optional<std::shared_ptr<dbus1::Call>> done;
  if (dbus1::SelectUntil({call->Done.Recv(done)}, until).index < 0) {
    abandoned_.push_back(call);
    return nullptr;
  }
  return done && *done ? *done : call;
}

std::shared_ptr<dbus1::Call> FingerprintAuth::call(const std::string& method, dbus1::Value::List args) {
  auto done = await(dev_.start(method, std::move(args)), deadline_);
  if (!done) log_(method + ": no reply in time");
  return done;
}

void FingerprintAuth::dropAbandoned() {
  for (auto& c : abandoned_) {
    std::shared_ptr<dbus1::Call> taken;
    c->Done.tryRecv(taken);
  }
  abandoned_.clear();
}

bool FingerprintAuth::hasFingers() {
  auto listed = call("ListFingers", dbus1::Args(user_));
  if (!listed) return false;
  std::vector<std::string> fingers;
  if (dbus1::Err e = zvctl::storeReply(*listed, fingers)) {
    // A user who never enrolled has no directory in the store.
    if (listed->Err && zvctl::isMissingUserDirectory(listed->Err.message()))
      log_(fmt::format("no finger enrolled for {}", user_));
    else if (zvctl::isUnreachable(e))
      log_("service not reachable: " + e.message());
    else
      log_("listing the fingers: " + e.message());
    return false;
  }
  if (fingers.empty()) {
    log_(fmt::format("no finger enrolled for {}", user_));
    return false;
  }
  log_(fmt::format("{} finger(s) enrolled for {}", fingers.size(), user_));
  return true;
}

bool FingerprintAuth::claim() {
  auto pending = dev_.start("Claim", dbus1::Args(user_, true));
  auto done = await(pending, deadline_);
  if (!done) {
    // The time is up, but the claim may still succeed: wait for it a while, to release it.
    log_("Claim: no reply in time");
    abandoned_.pop_back();
    done = await(pending, Clock::now() + kCleanUpWait);
    if (!done) return false;
    if (!done->Err) claimed_ = true;  // cleanUp releases it if the state says so
    return false;
  }
  if (done->Err) {
    log_("claiming the sensor: " + done->Err.message());  // "device has been claimed": someone else has it
    return false;
  }
  // The claim reports no error when the sensor fails to open: the state tells.
  auto [state, err] = dev_.state();
  if (err) {
    log_("reading the state: " + err.message());
    claimed_ = true;
    return false;
  }
  if (!(state & zvctl::kStateClaimed)) {
    log_("the sensor could not be opened");
    return false;
  }
  claimed_ = true;
  return Clock::now() < deadline_;
}

bool FingerprintAuth::startVerify() {
  auto started = call("Verify", dbus1::Args(std::string("any")));
  if (!started) {
    verifying_ = true;  // it may have started after all: stop it
    return false;
  }
  if (started->Err) {
    log_("starting the verification: " + started->Err.message());
    return false;
  }
  verifying_ = true;
  return true;
}

Outcome FingerprintAuth::follow(const dbus1::Subscription& sub) {
  int tries = 0;
  for (;;) {
    std::optional<dbus1::Signal> sig;
    std::optional<std::monostate> left;
    dbus1::SelectResult r = dbus1::SelectUntil({sub.Signals().Recv(sig), sub.OwnerLost().Done().Recv(left)}, deadline_);
    if (r.index < 0) {
      log_("time is up");
      return Outcome::Unavailable;
    }
    if (r.index == 1) {
      log_("the service left the bus");
      verifying_ = claimed_ = false;
      return Outcome::Unavailable;
    }
    if (!sig) {
      log_("the bus connection was lost");
      verifying_ = claimed_ = false;  // nothing left to stop or release
      return Outcome::Unavailable;
    }
    auto s = zvctl::statusSignal(*sig, "VerifyStatus");
    if (!s) continue;
    zvctl::StatusEvent e = zvctl::interpretStatus(zvctl::Operation::Verify, s->code, s->msg);
    switch (e.kind) {
      case zvctl::EventKind::Matched:
        verifying_ = false;
        log_(fmt::format("match for {}", s->id));
        return Outcome::Match;
      case zvctl::EventKind::NoMatch:
        verifying_ = false;
        ++tries;
        log_(fmt::format("no match ({} of {})", tries, opts_.maxTries));
        if (tries >= opts_.maxTries) return Outcome::NoMatch;
        if (!conv_.error(kNoMatch)) return Outcome::ConversationFailed;
        if (!startVerify()) return Outcome::Unavailable;
        break;
      case zvctl::EventKind::Retry:
        log_("retry: " + e.advice);
        if (!conv_.info(e.advice)) return Outcome::ConversationFailed;
        break;
      case zvctl::EventKind::Failed:
        verifying_ = false;
        log_("verification failed: " + e.advice);
        return Outcome::Unavailable;
      default:
        log_(fmt::format("status {} ignored", s->code));
        break;
    }
  }
}

void FingerprintAuth::cleanUp() {
  if (verifying_) {
    auto stopped = await(dev_.start("StopVerify"), Clock::now() + kCleanUpWait);
    if (!stopped)
      log_("StopVerify: no reply in time");
    else if (stopped->Err)
      log_("stopping the verification: " + stopped->Err.message());
    verifying_ = false;
  }
  if (claimed_) {
    auto [state, err] = dev_.state();
    if (err || (state & zvctl::kStateClaimed)) {
      auto released = await(dev_.start("Claim", dbus1::Args(user_, false)), Clock::now() + kCleanUpWait);
      if (!released)
        log_("releasing the sensor: no reply in time");
      else if (released->Err)
        log_("releasing the sensor: " + released->Err.message());
      else
        log_("sensor released");
    }
    claimed_ = false;
  }
}

Outcome FingerprintAuth::run() {
  if (!hasFingers()) return Outcome::Unavailable;
  // Subscribed before the claim, so no status of this verification can be missed.
  auto [sub, e] = dev_.subscribe("VerifyStatus", dbus1::SignalQueue(64));
  if (e) {
    log_("subscribing to the status: " + e.message());
    return Outcome::Unavailable;
  }
  Outcome outcome = Outcome::Unavailable;
  if (claim() && startVerify()) {
    log_("verification started");
    outcome = conv_.info(kPlaceFinger) ? follow(sub) : Outcome::ConversationFailed;
  }
  cleanUp();
  return outcome;
}

}  // namespace zvpam
