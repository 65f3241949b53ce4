// zv4471ctl enroll and verify: claim, start, follow the status signals, release.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>

#include "commands.h"
#include "connect.h"
#include "exit_codes.h"
#include "interrupts.h"
#include "progress_view.h"
#include "zv4471/device_bus.h"

namespace zvctl {

namespace {

using Clock = std::chrono::steady_clock;

// One enrollment or verification from the claim to the release.
class CaptureSession {
 public:
  CaptureSession(const Invocation& inv, Output& out, Operation op, Device& dev, InterruptWatch& watch)
      : inv_(inv),
        out_(out),
        op_(op),
        dev_(dev),
        watch_(watch),
        view_(out.out(), !out.json() && isatty(STDOUT_FILENO)) {
    if (inv.timeout > 0)
      deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(inv.timeout));
  }

  int run();

 private:
  bool enroll() const { return op_ == Operation::Enroll; }
  std::string claimId() const { return inv_.allUsers ? zv4471::kAllUsersId : inv_.args[0]; }
  std::string who() const { return inv_.allUsers ? "every user" : inv_.args[0]; }

  // Waits for the call to complete (true). The first interrupt, or the deadline, becomes
  // the stop reason and the wait goes on; an interrupt after that gives up: false.
  bool await(PendingCall& call);
  void noteStop(int reason) {
    if (!stopReason_) stopReason_ = reason;
  }
  // Follows the signals until the operation ends (its exit status) or is to be stopped
  // (none; stopReason_ says why).
  std::optional<int> follow(const StatusStream& statuses);
  // One signal; its exit status when it ends the operation.
  std::optional<int> handle(const StatusSignal& s);
  // Stops the operation (when it was started) and releases the claim; the exit status for
  // the stop.
  int stopAndRelease(bool started);
  enum class Release { Done, Failed, Abandoned };
  // Releases the claim; a failure is reported here.
  Release release();
  int abandoned();

  const Invocation& inv_;
  Output& out_;
  Operation op_;
  Device& dev_;
  InterruptWatch& watch_;
  ProgressView view_;
  std::optional<Clock::time_point> deadline_;
  int stopReason_ = 0;  // kExitTimeout or kExitInterrupted once asked to stop
};

bool CaptureSession::await(PendingCall& call) {
  for (;;) {
    std::optional<int> sig;
    dbus1::SelectResult r;
    if (deadline_ && !stopReason_)
      r = dbus1::SelectUntil({call.Recv(), watch_.signals().Recv(sig)}, *deadline_);
    else
      r = dbus1::Select({call.Recv(), watch_.signals().Recv(sig)});
    if (r.index == 0) return true;
    if (r.index < 0) {
      noteStop(kExitTimeout);
      continue;
    }
    if (stopReason_) return false;
    noteStop(kExitInterrupted);
  }
}

int CaptureSession::abandoned() {
  view_.close();
  out_.error("interrupted again: not waiting for the service (the sensor may stay claimed)");
  return kExitInterrupted;
}

CaptureSession::Release CaptureSession::release() {
  PendingCall call = dev_.bus().ClaimAsync(claimId(), false);
  if (!await(call)) return Release::Abandoned;
  if (dbus1::Err err = call.Wait()) {
    view_.close();
    out_.error("releasing the sensor: " + err.message());
    return Release::Failed;
  }
  return Release::Done;
}

int CaptureSession::stopAndRelease(bool started) {
  view_.close();
  if (started) {
    PendingCall call = enroll() ? dev_.bus().StopEnrollAsync() : dev_.bus().StopVerifyAsync();
    if (!await(call)) return abandoned();
    if (dbus1::Err err = call.Wait())
      out_.error(fmt::format("stopping the {}: {}", enroll() ? "enrollment" : "verification", err.message()));
  }
  Release r = release();
  if (r == Release::Abandoned) return abandoned();
  bool released = r == Release::Done;
  const char* reason = stopReason_ == kExitTimeout ? "timeout" : "interrupted";
  if (out_.json()) {
    out_.emit(JsonLine().add("event", "stopped").add("reason", reason).add("released", released));
  } else {
    std::string what = started ? fmt::format("{} stopped", enroll() ? "enrollment" : "verification") : "";
    if (!what.empty()) what += ", ";
    what += released ? "sensor released" : "sensor not released";
    out_.text(fmt::format("{}: {}", stopReason_ == kExitTimeout ? "timed out" : "interrupted", what));
  }
  return stopReason_;
}

std::optional<int> CaptureSession::handle(const StatusSignal& s) {
  StatusEvent e = interpretStatus(op_, s.code, s.msg);
  JsonLine line;
  std::optional<int> status;
  switch (e.kind) {
    case EventKind::Progress:
      line.add("event", "progress").add("progress", e.progress.value_or(0));
      if (!out_.json()) view_.progress(e.progress.value_or(0));
      break;
    case EventKind::Retry:
      line.add("event", "retry").add("subcode", e.subcode.value_or(0)).add("advice", e.advice);
      if (!out_.json()) view_.line("retry: " + e.advice);
      break;
    case EventKind::Completed:
      line.add("event", "completed").add("user", inv_.args[0]).add("finger", inv_.args[1]);
      if (!out_.json()) {
        view_.complete();
        view_.line(fmt::format("enrolled {} for {}", inv_.args[1], inv_.args[0]));
      }
      status = kExitOk;
      break;
    case EventKind::Matched:
      line.add("event", "match").add("user", s.id);
      if (!out_.json()) view_.line("match: " + s.id);
      status = kExitOk;
      break;
    case EventKind::NoMatch:
      line.add("event", "no-match");
      if (!out_.json()) view_.line("no match");
      status = kExitNoMatch;
      break;
    case EventKind::Failed:
      line.add("event", "failed");
      if (e.subcode) line.add("subcode", *e.subcode);
      line.add("message", e.advice);
      if (!out_.json()) {
        view_.close();
        view_.line("failed: " + e.advice);
      }
      status = kExitFailed;
      break;
    case EventKind::Unknown:
      line.add("event", "status").add("message", e.advice);
      if (!out_.json()) view_.line(e.advice);
      break;
  }
  if (out_.json()) out_.emit(JsonLine(line).add("code", e.code).add("id", s.id));
  return status;
}

std::optional<int> CaptureSession::follow(const StatusStream& statuses) {
  const dbus1::Subscription& sub = statuses.Sub();
  for (;;) {
    std::optional<dbus1::Signal> sig;
    std::optional<int> interrupt;
    std::optional<std::monostate> left;
    // The signals first: those the service sent before it left are taken before its leaving.
    auto cases = {sub.Signals().Recv(sig), watch_.signals().Recv(interrupt), sub.OwnerLost().Done().Recv(left)};
    dbus1::SelectResult r = deadline_ ? dbus1::SelectUntil(cases, *deadline_) : dbus1::Select(cases);
    if (r.index < 0) {
      noteStop(kExitTimeout);
      return std::nullopt;
    }
    if (r.index == 1) {
      noteStop(kExitInterrupted);
      return std::nullopt;
    }
    if (r.index == 2) {  // nothing left to stop or release
      view_.close();
      out_.error("service not reachable: the service left the bus", JsonLine().add("reachable", false));
      return kExitUnreachable;
    }
    if (!sig) {  // the connection closed the queue
      view_.close();
      out_.error("service not reachable: the bus connection was lost", JsonLine().add("reachable", false));
      return kExitUnreachable;
    }
    if (auto s = zvclient::statusSignal(*sig, zvclient::statusMember(op_)))
      if (auto status = handle(*s)) return status;
  }
}

int CaptureSession::run() {
  // Subscribed before anything starts, so no status of this operation can be missed.
  auto [statuses, serr] = dev_.subscribe(op_);
  if (serr) return out_.fail(serr);

  PendingCall claim = dev_.bus().ClaimAsync(claimId(), true);
  if (!await(claim)) return abandoned();
  if (dbus1::Err err = claim.Wait()) return out_.fail(err);
  // The claim reports no error when the sensor fails to open: the state tells.
  auto [state, sterr] = dev_.state();
  if (sterr) return out_.fail(sterr);
  if (!(state & kStateClaimed)) {
    out_.error("the sensor could not be opened");
    return kExitFailed;
  }
  if (stopReason_) return stopAndRelease(false);

  PendingCall started = enroll() ? dev_.bus().EnrollAsync(inv_.args[0], inv_.args[1]) : dev_.bus().VerifyAsync("any");
  if (!await(started)) return abandoned();
  if (dbus1::Err err = started.Wait()) {
    int status = out_.fail(err);
    if (release() == Release::Abandoned) return abandoned();
    return status;
  }
  if (stopReason_) return stopAndRelease(true);

  if (out_.json()) {
    JsonLine line;
    line.add("event", "started").add("operation", enroll() ? "enroll" : "verify");
    if (inv_.allUsers)
      line.add("all_users", true);
    else
      line.add("user", inv_.args[0]);
    if (enroll()) line.add("finger", inv_.args[1]);
    out_.emit(line);
  } else if (enroll()) {
    view_.line(fmt::format("enrolling {} for {}: place the finger on the sensor, lift it, repeat until done",
                           inv_.args[1], inv_.args[0]));
  } else {
    view_.line(fmt::format("verifying {}: place a finger on the sensor", who()));
  }

  std::optional<int> outcome = follow(statuses);
  if (!outcome) return stopAndRelease(true);
  if (*outcome == kExitUnreachable) return *outcome;
  switch (release()) {
    case Release::Abandoned: return abandoned();
    case Release::Failed: return *outcome == kExitOk ? kExitFailed : *outcome;
    case Release::Done: break;
  }
  return *outcome;
}

int capture(const Invocation& inv, Output& out, Operation op) {
  // A reader that goes away (zv4471ctl enroll ... | head -1) must not end the program
  // while it holds the claim: writes to it fail quietly instead, and the release follows.
  std::signal(SIGPIPE, SIG_IGN);
  // Signals are blocked before the connection's threads start, so they inherit the mask.
  auto [watch, werr] = InterruptWatch::start();
  if (werr) {
    out.error(werr.message());
    return kExitFailed;
  }
  auto [dev, err] = connectDevice(inv);
  if (err) return out.fail(err);
  return CaptureSession(inv, out, op, *dev, *watch).run();
}

}  // namespace

int runEnroll(const Invocation& inv, Output& out) { return capture(inv, out, Operation::Enroll); }
int runVerify(const Invocation& inv, Output& out) { return capture(inv, out, Operation::Verify); }

}  // namespace zvctl
