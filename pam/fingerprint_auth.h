// One fingerprint authentication of a user through the service, from the check that the
// user has enrolled fingers to the release of the sensor.
//
// It lists the user's fingers, claims the sensor for the user, starts a verification and
// follows the VerifyStatus signals, telling the person what to do on the way. A no-match
// starts the next verification until opts.maxTries have failed. Whenever the sensor was
// claimed it is released before run() returns, whatever the outcome (a running
// verification is stopped first), also when the conversation fails or the time is up.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device.h"
#include "options.h"

namespace zvpam {

enum class Outcome {
  Match,               // the finger matched: PAM_SUCCESS
  NoMatch,             // max-tries verifications without a match: PAM_AUTH_ERR
  Unavailable,         // no service, no sensor, sensor busy, no fingers, time up, failure:
                       // PAM_AUTHINFO_UNAVAIL
  ConversationFailed,  // the application could not tell the person: PAM_CONV_ERR
};

// The texts the person is told.
inline constexpr char kPlaceFinger[] = "Place your finger on the sensor";
inline constexpr char kNoMatch[] = "No match, try again";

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
  FingerprintAuth(zvctl::Device& dev, std::string user, const ModuleOptions& opts, Conversation& conv, DebugLog log);
  ~FingerprintAuth();
  FingerprintAuth(const FingerprintAuth&) = delete;
  FingerprintAuth& operator=(const FingerprintAuth&) = delete;

  Outcome run();
  // Calls given up on (their reply did not come in time) are completed by the connection's
  // close; dropping them afterwards frees them (a completed call waiting in its own queue
  // keeps itself alive). Call once the Device is gone.
  void dropAbandoned();

 private:
  using Clock = std::chrono::steady_clock;
  // The completed call, or none when it did not complete by `until` (then it is abandoned).
  std::shared_ptr<dbus1::Call> await(const std::shared_ptr<dbus1::Call>& call, Clock::time_point until);
  // Starts a method of the device and waits for it until the deadline.
  std::shared_ptr<dbus1::Call> call(const std::string& method, dbus1::Value::List args);
  bool hasFingers();
  bool claim();
  bool startVerify();
  // Follows the signals to the end of the attempt.
  Outcome follow(const dbus1::Subscription& sub);
  // Stops a running verification and releases the sensor, each waited for a while even
  // after the deadline.
  void cleanUp();

  zvctl::Device& dev_;
  std::string user_;
  ModuleOptions opts_;
  Conversation& conv_;
  DebugLog log_;
  Clock::time_point deadline_;
  bool claimed_ = false;
  bool verifying_ = false;
  std::vector<std::shared_ptr<dbus1::Call>> abandoned_;
};

}  // namespace zvpam
