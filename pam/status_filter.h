// Which signals the module believes while it waits for a finger.
//
// The system bus lets any local user send a signal to any connection, unicast included,
// so a status counts only when it is the module's own: sent by the connection that owns
// the service's name (its unique name, learnt from the bus), after the reply to the
// module's own Verify (statuses sent before it belong to an earlier verification), and
// carrying the id the sensor was claimed for. "After" is the service's own order: the bus
// keeps each sender's messages in order and a sender's serials grow, so a status sent
// after the reply has a greater serial than the reply. (The subscription already hands over
// only what the service's current owner sent; the filter holds the attempt to the owner it
// claimed with, so a restarted service's statuses do not count either.)
#pragma once

#include <cstdint>
#include <string>

#include "dbus1/export/handler.h"

namespace zvpam {

class StatusFilter {
 public:
  // `owner`: the unique name that owns the service's name; `id`: the claimed id.
  StatusFilter(std::string owner, std::string id) : owner_(std::move(owner)), id_(std::move(id)) {}

  enum class Kind {
    Status,   // the module's own VerifyStatus: `code` and `msg` are set
    Ignored,  // anything else: forged, stale, another id's, another signal
  };
  struct Verdict {
    Kind kind = Kind::Ignored;
    int code = 0;
    std::string msg;
    std::string why;  // for Ignored: what was wrong with it
  };

  // Each Verify starts a new verification: statuses are shut out until its reply has come,
  // and then count only when the service sent them after that reply (its serial).
  void verifyStarted() { answered_ = false; }
  void verifyAnswered(uint32_t replySerial) {
    answered_ = true;
    replySerial_ = replySerial;
  }

  Verdict judge(const dbus1::Signal& s) const;

 private:
  std::string owner_;
  std::string id_;
  bool answered_ = false;
  uint32_t replySerial_ = 0;
};

}  // namespace zvpam
