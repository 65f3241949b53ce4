/*
 * Turns a match rule into the text the bus reads and applies the same conditions to a received
 * signal. In both, an empty field sets no condition, so a rule with nothing set gives just
 * type='signal'. Validate stands apart: neither String nor MatchesSignal calls it, and both take
 * the rule as it stands.
 */
#include "dbus1/conn/match.h"

#include <set>

#include "dbus1/wire/names.h"
#include "dbus1/wire/value.h"

namespace dbus1 {

namespace {

// The leading comma needs a condition already in the text, which is why String starts with the
// type. For the key arg0 and the value it's, this appends ,arg0='it'\''s'.
void addCondition(std::string& rule, std::string_view key, std::string_view value) {
  rule += ',';
  rule += key;
  rule += "='";
  for (char c : value) {
    if (c == '\'')
      rule += "'\\''";  // close the quote, an escaped quote, open again
    else
      rule += c;
  }
  rule += '\'';
}

// An absent header reads as empty text, which cannot equal a condition that is set, so a signal
// without it fails the rule.
std::string_view field(const Message& msg, HeaderField f) { return msg.Headers.text(f).value_or(std::string_view()); }

}  // namespace

std::string MatchRule::String() const {
  std::string rule = "type='signal'";
  if (!Sender.empty()) addCondition(rule, "sender", Sender);
  if (!Path.empty()) addCondition(rule, "path", Path);
  if (!Interface.empty()) addCondition(rule, "interface", Interface);
  if (!Member.empty()) addCondition(rule, "member", Member);
  for (const auto& [n, value] : Args) addCondition(rule, "arg" + std::to_string(n), value);
  return rule;
}

Err MatchRule::Validate() const {
  if (!Sender.empty() && !isValidBusName(Sender)) return Err::plain("dbus: invalid sender in match rule: " + Sender);
  if (!Path.empty() && !isValidObjectPath(Path)) return Err::plain("dbus: invalid path in match rule: " + Path);
  if (!Interface.empty() && !isValidInterface(Interface))
    return Err::plain("dbus: invalid interface in match rule: " + Interface);
  if (!Member.empty() && !isValidMember(Member)) return Err::plain("dbus: invalid member in match rule: " + Member);
  std::set<unsigned> seen;
  for (const auto& a : Args) {
    if (a.first > 63) return Err::plain("dbus: match rule argument beyond arg63: arg" + std::to_string(a.first));
    // Only the number counts: arg0 given twice is refused even when both values are the same.
    if (!seen.insert(a.first).second) return Err::plain("dbus: match rule names arg" + std::to_string(a.first) + " twice");
  }
  return {};
}

bool MatchesSignal(const MatchRule& rule, const Message& msg, std::string_view owner) {
  if (msg.Type != TypeSignal) return false;
  const std::string_view sender = field(msg, FieldSender);
  const std::string_view iface = field(msg, FieldInterface);
  // NameOwnerChanged, NameAcquired, NameLost and the rest of the bus's interface: from the
  // bus itself or not at all (dbus-daemon gives every message the sender's unique name, so
  // no peer can send as the bus).
  if (iface == kBusName && sender != kBusName) return false;
  if (!rule.Sender.empty()) {
    if (rule.TracksSender()) {
      // The sender header carries a unique name, so a rule for com.example.Service is compared
      // through its owner: with owner :1.7, only a signal from :1.7 passes.
      if (owner.empty() || sender != owner) return false;
    } else if (sender != rule.Sender) {
      return false;
    }
  }
  if (!rule.Path.empty() && field(msg, FieldPath) != rule.Path) return false;
  if (!rule.Interface.empty() && iface != rule.Interface) return false;
  if (!rule.Member.empty() && field(msg, FieldMember) != rule.Member) return false;
  for (const auto& [n, value] : rule.Args) {
    // Arguments count from 0: a body of two values has arg0 and arg1, so a condition on arg2 fails
    // here, before Body is indexed.
    if (n >= msg.Body.size()) return false;
    const Value& v = msg.Body[n];
    if (v.empty() || v.type() != types::string() || v.str() != value) return false;
  }
  return true;
}

}  // namespace dbus1
