// One fingerprint authentication of a user through the service, from the check that the
// user has enrolled fingers to the release of the sensor.
//
// It lists the user's fingers, subscribes to the service's VerifyStatus (bound to the
// service's current owner), claims the sensor for the user, starts a verification and
// follows the statuses that are its own (status_filter.h), telling the person what to do
// on the way. A no-match starts the next verification until opts.maxTries have failed.
// Every step has a bound: a step on the bus alone (subscribing, reading the state) a few
// seconds, the service's calls and the finger the attempt's `timeout`. While it waits for
// the finger, Ctrl-C ends the attempt (interrupt_window.h). Whenever the sensor was claimed
// it is released before run() returns, whatever the outcome (a running verification is
// stopped first), also when the conversation fails or the time is up.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zv4471client/device.h"
#include "options.h"
#include "status_filter.h"

namespace zvpam {

class InterruptWindow;

enum class Outcome {
  Match,               // the finger matched: PAM_SUCCESS
  TriesUsedUp,         // max-tries verifications without a match: PAM_MAXTRIES
  Unavailable,         // no service, no sensor, sensor busy, no fingers, time up, Ctrl-C,
                       // failure: PAM_AUTHINFO_UNAVAIL
  ConversationFailed,  // the application could not tell the person: PAM_CONV_ERR
};

// How an attempt ended, for the auth log: what happened and how bad it is.
struct Result {
  enum class Severity {
    Normal,   // a match, or falling through for an ordinary reason (no finger enrolled,
              // the person let the time pass or pressed Ctrl-C)
    Failure,  // no match, or something that was not the module's own was sent to it
    Error,    // the bus or the service failed or stalled
  };
  Outcome outcome = Outcome::Unavailable;
  Severity severity = Severity::Error;
  std::string text;
};

// The texts the person is told.
inline constexpr char kPlaceFinger[] = "Place your finger on the sensor";
inline constexpr char kNoMatch[] = "No match, try again";
inline constexpr char kNoMatchLast[] = "No match";
inline constexpr char kTimeUp[] = "Fingerprint time is up";

// The application's conversation with the person.
class Conversation {
 public:
  virtual ~Conversation() = default;
  // An informational message; false when the conversation failed.
  virtual bool info(const std::string& text) = 0;
  // An error message; false when the conversation failed.
  virtual bool error(const std::string& text) = 0;
};

using DebugLog = std::function<void(const std::string&)>;

class FingerprintAuth {
 public:
  // The longest a step on the bus alone may take (subscribing, reading the state).
  static constexpr std::chrono::seconds kBusStepBound{3};
  // How long stopping and releasing are waited for, also once the time is up.
  static constexpr std::chrono::seconds kCleanUpWait{3};
  // How often a wait for the person looks whether Ctrl-C came.
  static constexpr std::chrono::milliseconds kInterruptSlice{100};

  FingerprintAuth(zvclient::Device& dev, std::string id, const ModuleOptions& opts, Conversation& conv, DebugLog log);
  ~FingerprintAuth();
  FingerprintAuth(const FingerprintAuth&) = delete;
  FingerprintAuth& operator=(const FingerprintAuth&) = delete;

  // A call given up on (its reply did not come in time) is given up when its Pending
  // goes: the connection drops a late reply, and nothing of the call is left behind.
  Result run();

 private:
  using Clock = std::chrono::steady_clock;
  // Whether the call completed by `until` (false also when Ctrl-C came).
  template <class... O>
  bool await(dbus1::iface::Pending<O...>& call, Clock::time_point until);
  // Waits for a call of the device's `method` until the deadline; false (and problem_
  // says why) when it did not complete.
  template <class... O>
  bool answered(dbus1::iface::Pending<O...>& call, const char* method);
  // A bus step's deadline: kBusStepBound from now, at most the attempt's.
  Clock::time_point stepDeadline() const;
  bool interrupted() const;
  bool hasFingers();
  bool claim();
  bool startVerify();
  // Follows the statuses to the end of the attempt.
  Result follow();
  void noteIgnored(const StatusFilter::Verdict& v);
  // Stops a running verification and releases the sensor, each waited for a while even
  // after the deadline.
  void cleanUp();
  Result unavailable(std::string why, Result::Severity sev = Result::Severity::Error) const;
  static Result conversationFailed();

  zvclient::Device& dev_;
  std::string id_;
  ModuleOptions opts_;
  Conversation& conv_;
  DebugLog log_;
  Clock::time_point deadline_;
  zvclient::StatusStream statuses_;
  std::optional<StatusFilter> filter_;
  InterruptWindow* window_ = nullptr;
  int ignored_ = 0;
  bool claimed_ = false;
  bool verifying_ = false;
  std::string problem_;  // the last step that failed, for the result
  // How that failure is logged: Normal for the ordinary ones (no finger enrolled, the sensor
  // claimed by someone else).
  Result::Severity problemSeverity_ = Result::Severity::Error;
};

}  // namespace zvpam
