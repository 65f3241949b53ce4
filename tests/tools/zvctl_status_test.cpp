// What zv4471ctl makes of the service's EnrollStatus and VerifyStatus signals.
#include <gtest/gtest.h>

#include "zv4471client/status_event.h"

namespace zvclient {
namespace {

TEST(ZvctlStatusMessage, Parsing) {
  struct Case {
    std::string msg;
    // Optional, so that an absent number differs from 0.
    std::optional<int> progress, subcode;
  };
  // The whole message must be one object with one known member; spaces between its parts are
  // allowed. A number is not checked for its range of meaning, so -5 is a valid progress, but
  // 99999999999 does not fit an int and yields nothing.
  const Case cases[] = {
      {"", {}, {}},
      {R"({"progress":30})", 30, {}},
      {R"({"progress":100})", 100, {}},
      {R"({"subcode":6})", {}, 6},
      {R"( { "subcode" : 4 } )", {}, 4},
      {R"({"progress":-5})", -5, {}},
      // not the service's forms: nothing is taken from them
      {R"({"subcode":})", {}, {}},
      {R"({"subcode":4)", {}, {}},
      {R"({"subcode":4}x)", {}, {}},
      {R"({"subcode":4,"progress":2})", {}, {}},
      {R"({"other":4})", {}, {}},
      {R"({"subcode":99999999999})", {}, {}},
      {"subcode 4", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    StatusMessage m = parseStatusMessage(c.msg);
    // An empty optional equals only another empty one, so the refused forms also prove that no
    // partial value was kept.
    EXPECT_EQ(m.progress, c.progress);
    EXPECT_EQ(m.subcode, c.subcode);
  }
}

// One status signal, as operation, code and message, and the event it must become. The operation
// belongs to the key because the codes differ: 1 is a failure for an enrollment but NoMatch for a
// verification, and 2 is Progress for the one and Failed for the other.
struct Meaning {
  Operation op;
  int code;
  std::string msg;
  EventKind kind;
  // Unknown events fill it too, with the code and the message as received: code 9 gives `status
  // code 9 {"subcode":1}`, and -1 with an empty message gives `status code -1`.
  std::string advice;  // for Retry and Failed
};

// Every code and sub-code the service sends, and the defined ones it does not send yet.
TEST(ZvctlStatusEvent, EveryCodeAndSubcode) {
  using enum EventKind;
  const Operation E = Operation::Enroll, V = Operation::Verify;
  // Sub-codes also depend on the operation: with code 3, sub-code 2 asks for a clean finger when
  // enrolling but reports an off-center finger when verifying. A sub-code without a text of its
  // own, such as 42, or a missing one falls back to the general advice of its kind.
  const Meaning cases[] = {
      {E, 0, "", Completed, ""},
      {E, 2, R"({"progress":40})", Progress, ""},
      {E, 3, R"({"subcode":1})", Retry, "scan too short, keep the finger on the sensor and try again"},
      {E, 3, R"({"subcode":2})", Retry, "scan not usable, clean the finger and the sensor and try again"},
      {E, 3, R"({"subcode":3})", Retry, "same scan as before, shift the finger a little and try again"},
      {E, 3, R"({"subcode":4})", Retry, "already enrolled: use another finger"},
      {E, 3, R"({"subcode":5})", Retry, "swipe too short, try again"},
      {E, 3, R"({"subcode":6})", Retry, "finger not centered, try again"},
      {E, 3, R"({"subcode":7})", Retry, "lift the finger and try again"},
      {E, 3, R"({"subcode":42})", Retry, "try again"},
      {E, 3, "", Retry, "try again"},
      {E, 1, R"({"subcode":1})", Failed, "enrollment stopped, or the sensor reported an error"},
      {E, 1, R"({"subcode":2})", Failed, "enrollment failed: the same scan came too often, start again"},
      {E, 1, R"({"subcode":3})", Failed, "enrollment failed, start again"},
      {E, 1, R"({"subcode":4})", Failed, "the sensor's template store is full: delete a finger first"},
      {E, 1, "", Failed, "enrollment failed"},
      {E, 4, "", Failed, "the sensor was disconnected"},
      {E, 9, R"({"subcode":1})", Unknown, R"(status code 9 {"subcode":1})"},
      {V, 0, "", Matched, ""},
      {V, 1, "", NoMatch, ""},
      {V, 3, R"({"subcode":1})", Retry, "scan too short, keep the finger on the sensor and try again"},
      {V, 3, R"({"subcode":2})", Retry, "finger not centered, try again"},
      {V, 3, R"({"subcode":3})", Retry, "lift the finger and try again"},
      {V, 3, R"({"subcode":4})", Retry, "try again"},
      {V, 2, R"({"subcode":1})", Failed, "verification stopped, or the sensor reported an error"},
      {V, 2, "", Failed, "verification failed"},
      {V, 4, "", Failed, "the sensor was disconnected"},
      {V, -1, "", Unknown, "status code -1"},
  };
  for (const Meaning& c : cases) {
    // The rows have no names, so a failure is identified by its operation, code and message.
    SCOPED_TRACE((c.op == E ? "enroll " : "verify ") + std::to_string(c.code) + " " + c.msg);
    StatusEvent e = interpretStatus(c.op, c.code, c.msg);
    EXPECT_EQ(e.kind, c.kind);
    // The received code is kept in every case, including Unknown, where the kind alone would not
    // tell which code came.
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.advice, c.advice);
  }
}

// The numbers stay available beside the advice text, and the one the message did not carry stays
// empty rather than 0.
TEST(ZvctlStatusEvent, CarriesProgressAndSubcode) {
  StatusEvent p = interpretStatus(Operation::Enroll, 2, R"({"progress":60})");
  EXPECT_EQ(p.progress, 60);
  EXPECT_EQ(p.subcode, std::nullopt);
  StatusEvent r = interpretStatus(Operation::Verify, 3, R"({"subcode":2})");
  EXPECT_EQ(r.subcode, 2);
  EXPECT_EQ(r.progress, std::nullopt);
}

}  // namespace
}  // namespace zvclient
