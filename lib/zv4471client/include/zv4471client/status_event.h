// What an EnrollStatus or VerifyStatus signal means to the person at the sensor.
//
// Both signals carry (id, code, msg); msg is empty, {"progress":n} or {"subcode":n}.
//   EnrollStatus code: 0 complete, 1 failed, 2 pass (an accepted sample, with progress),
//                      3 retry, 4 disconnected
//   VerifyStatus code: 0 match, 1 no match, 2 failed, 3 retry, 4 disconnected
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zvclient {

enum class Operation { Enroll, Verify };

enum class EventKind {
  Progress,   // an accepted enrollment sample
  Retry,      // scan again; `advice` says how
  Completed,  // enrollment done
  Matched,    // verification: match (the signal's id is the matched user)
  NoMatch,
  Failed,     // the operation ended without success; `advice` says why
  Unknown,    // a code this tool does not know; the operation goes on
};

struct StatusEvent {
  EventKind kind = EventKind::Unknown;
  int code = 0;
  std::optional<int> progress;  // 0 to 100 as sent
  std::optional<int> subcode;
  std::string advice;  // for Retry, Failed and Unknown
};

// The fields of a status message: {"progress":n} or {"subcode":n} (whitespace allowed),
// or nothing for the empty text and anything else.
struct StatusMessage {
  std::optional<int> progress;
  std::optional<int> subcode;
};
StatusMessage parseStatusMessage(std::string_view msg);

// The advice for a retry sub-code, and the reason for a failure sub-code.
std::string retryAdvice(Operation op, int subcode);
std::string failureReason(Operation op, int subcode);

StatusEvent interpretStatus(Operation op, int code, std::string_view msg);

}  // namespace zvclient
