// Signal match rules: the text the bus is given (AddMatch, RemoveMatch) and the same
// conditions checked on every signal the connection receives.
//
// The bus delivers a connection more than its rules ask for (any peer may send it a
// unicast signal, and the bus sends every signal that meets any of its rules), so the
// connection checks each signal against each subscription's rule itself, as dbus-daemon
// checks a rule: the sender, the path, the interface and the member are equal texts, and
// argN is an Nth argument of type string equal to the value. A rule naming a sender other
// than the bus is met only by the unique name that owns that name now (the subscription
// tracks it, subscription.h).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbus1/base/err.h"
#include "dbus1/wire/message.h"

namespace dbus1 {

inline constexpr char kBusName[] = "org.freedesktop.DBus";

struct MatchRule {
  std::string Sender;     // a unique or well-known name, kBusName, or empty: any sender
  std::string Path;       // empty: any
  std::string Interface;  // empty: any
  std::string Member;     // empty: any
  // argN conditions (N below 64): the Nth body value is a string equal to the text.
  std::vector<std::pair<unsigned, std::string>> Args;

  // Adds an argN condition.
  MatchRule& Arg(unsigned n, std::string value) {
    Args.emplace_back(n, std::move(value));
    return *this;
  }
  // "type='signal'" and each condition given, in the order above, values quoted as the
  // bus reads them (a ' is written '\'').
  std::string String() const;
  // Each part follows its name rule; no argN beyond arg63 nor twice.
  Err Validate() const;
  // Whether the rule names a sender whose owner must be tracked: any sender but the bus.
  bool TracksSender() const { return !Sender.empty() && Sender != kBusName; }
};

// Whether the signal `msg` meets the rule. `owner` is the unique name that owns the rule's
// sender now (used only when TracksSender(); empty: no owner, so no signal meets it). A
// signal of the bus's own interface counts only when the bus sent it.
bool MatchesSignal(const MatchRule& rule, const Message& msg, std::string_view owner);

}  // namespace dbus1
