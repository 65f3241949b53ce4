/*
 * Turns the code and message of a status signal into an event with a text for the person.
 * interpretStatus parses the message for its sub-code, then lets the operation and the code choose
 * the kind, and the operation and the sub-code choose the text. The functions keep no state, so
 * signals can be interpreted in any order.
 */
#include "zv4471client/status_event.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

namespace zvclient {

namespace {

void skipSpace(std::string_view s, size_t& i) {
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
}

// Skips whitespace, then takes `c`. On a mismatch `i` has still moved past the whitespace, which
// does no harm here because the parser gives up at the first false.
bool expect(std::string_view s, size_t& i, char c) {
  skipSpace(s, i);
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

}  // namespace

// All or nothing: a field is set only once the whole text has been matched. For {"progress":40}
// the key is progress, the number 40, and `i` then stands on the closing brace. Text after the
// brace, or a second field, gives an empty result.
StatusMessage parseStatusMessage(std::string_view msg) {
  StatusMessage out;
  size_t i = 0;
  if (!expect(msg, i, '{') || !expect(msg, i, '"')) return out;
  size_t close = msg.find('"', i);
  if (close == std::string_view::npos) return out;
  std::string_view key = msg.substr(i, close - i);
  i = close + 1;
  if (!expect(msg, i, ':')) return out;
  skipSpace(msg, i);
  int value = 0;
  // Reads as many digits as form an int and leaves `end` behind them. A number too large for int
  // sets `ec`, and 4.5 stops at the point, where the brace check then fails.
  auto [end, ec] = std::from_chars(msg.data() + i, msg.data() + msg.size(), value);
  if (ec != std::errc()) return out;
  i = static_cast<size_t>(end - msg.data());
  if (!expect(msg, i, '}')) return out;
  skipSpace(msg, i);
  if (i != msg.size()) return out;
  if (key == "progress") out.progress = value;
  if (key == "subcode") out.subcode = value;
  return out;
}

// The same number means different things for the two operations: 2 is an unusable scan when
// enrolling but an off-center finger when verifying. A sub-code not listed for its operation
// leaves the switch and gets the general advice.
std::string retryAdvice(Operation op, int subcode) {
  if (op == Operation::Enroll) {
    switch (subcode) {
      case 1: return "scan too short, keep the finger on the sensor and try again";
      case 2: return "scan not usable, clean the finger and the sensor and try again";
      case 3: return "same scan as before, shift the finger a little and try again";
      case 4: return "already enrolled: use another finger";
      case 5: return "swipe too short, try again";
      case 6: return "finger not centered, try again";
      case 7: return "lift the finger and try again";
    }
  } else {
    switch (subcode) {
      case 1: return "scan too short, keep the finger on the sensor and try again";
      case 2: return "finger not centered, try again";
      case 3: return "lift the finger and try again";
    }
  }
  return "try again";
}

std::string failureReason(Operation op, int subcode) {
  if (op == Operation::Enroll) {
    switch (subcode) {
      case 1: return "enrollment stopped, or the sensor reported an error";
      case 2: return "enrollment failed: the same scan came too often, start again";
      case 3: return "enrollment failed, start again";
      case 4: return "the sensor's template store is full: delete a finger first";
    }
    return "enrollment failed";
  }
  if (subcode == 1) return "verification stopped, or the sensor reported an error";
  return "verification failed";
}

StatusEvent interpretStatus(Operation op, int code, std::string_view msg) {
  StatusMessage m = parseStatusMessage(msg);
  StatusEvent e;
  e.code = code;
  e.progress = m.progress;
  e.subcode = m.subcode;
  const bool enroll = op == Operation::Enroll;
  // Codes 0, 1 and 2 depend on the operation: 2 is an accepted sample when enrolling but a failure
  // when verifying. Codes 3 and 4 give the same kind for both.
  switch (code) {
    case 0:
      e.kind = enroll ? EventKind::Completed : EventKind::Matched;
      break;
    case 1:
      if (enroll) {
        e.kind = EventKind::Failed;
        // A missing sub-code becomes 0, which the text functions do not list, so it ends in their
        // general text.
        e.advice = failureReason(op, m.subcode.value_or(0));
      } else {
        e.kind = EventKind::NoMatch;
      }
      break;
    case 2:
      if (enroll) {
        e.kind = EventKind::Progress;
      } else {
        e.kind = EventKind::Failed;
        e.advice = failureReason(op, m.subcode.value_or(0));
      }
      break;
    case 3:
      e.kind = EventKind::Retry;
      e.advice = retryAdvice(op, m.subcode.value_or(0));
      break;
    case 4:
      e.kind = EventKind::Failed;
      e.advice = "the sensor was disconnected";
      break;
    default:
      e.kind = EventKind::Unknown;
      // The raw message is kept in the advice, so that an unknown status can still be reported as
      // it came.
      e.advice = msg.empty() ? fmt::format("status code {}", code) : fmt::format("status code {} {}", code, msg);
  }
  return e;
}

}  // namespace zvclient
