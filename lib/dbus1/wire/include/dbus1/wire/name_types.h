// Bus, interface, member and error names as types of their own, each checked once: by
// Parse when the text comes from outside (an error value for an invalid one), or, for a
// literal, when the program is compiled:
//
//   const dbus1::BusName kName = "com.example.Greeter";       // checked by the compiler
//   auto [name, err] = dbus1::BusName::Parse(argv[1]);        // checked at run time
//
// An invalid literal does not compile ("not a valid D-Bus name"); a text that is not a
// constant must go through Parse. A name is cheap to copy: a literal is a view of the
// literal, a parsed name shares its text. A default name is empty ("no name").
#pragma once

#include <compare>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "dbus1/base/err.h"
#include "dbus1/wire/names.h"

namespace dbus1 {

enum class NameKind { Bus, Interface, Member, Error };

// "bus name", "interface name", ... as errors name them.
constexpr const char* nameKindText(NameKind k) {
  switch (k) {
    case NameKind::Bus: return "bus name";
    case NameKind::Interface: return "interface name";
    case NameKind::Member: return "member name";
    case NameKind::Error: return "error name";
  }
  return "name";
}

// Whether `text` is a valid name of kind K (error names follow the interface rule).
template <NameKind K>
constexpr bool nameIsValid(std::string_view text) {
  if (std::is_constant_evaluated()) {
    if constexpr (K == NameKind::Bus) return names_rules::busName(text);
    if constexpr (K == NameKind::Member) return names_rules::member(text);
    return names_rules::interface(text);
  }
  if constexpr (K == NameKind::Bus) return isValidBusName(text);
  if constexpr (K == NameKind::Member) return isValidMember(text);
  return isValidInterface(text);
}

// A text refused by Parse: "invalid <kind> \"<text>\"". Tested with err.as<NameError>().
class NameError : public ErrorInfo {
 public:
  NameError(NameKind kind, std::string text) : kind(kind), text(std::move(text)) {}
  std::string message() const override;
  NameKind kind;
  std::string text;
};

template <NameKind K>
class Name {
 public:
  constexpr Name() = default;
  // A literal, checked when compiled.
  consteval Name(const char* literal) : view_(literal) {  // NOLINT: literals read naturally
    if (!nameIsValid<K>(view_)) throw "not a valid D-Bus name";
  }
  // A text from outside: the name, or a NameError.
  [[nodiscard]] static std::pair<Name, Err> Parse(std::string_view text) {
    if (!nameIsValid<K>(text)) return {Name(), Err::make<NameError>(K, std::string(text))};
    Name n;
    n.owned_ = std::make_shared<const std::string>(text);
    n.view_ = *n.owned_;
    return {std::move(n), {}};
  }

  constexpr std::string_view View() const { return view_; }
  std::string String() const { return std::string(view_); }
  constexpr bool empty() const { return view_.empty(); }

  friend constexpr bool operator==(const Name& a, const Name& b) { return a.view_ == b.view_; }
  friend constexpr auto operator<=>(const Name& a, const Name& b) { return a.view_ <=> b.view_; }

 private:
  std::string_view view_;
  std::shared_ptr<const std::string> owned_;  // a parsed name's text; none for a literal
};

using BusName = Name<NameKind::Bus>;
using InterfaceName = Name<NameKind::Interface>;
using MemberName = Name<NameKind::Member>;
using ErrorName = Name<NameKind::Error>;

}  // namespace dbus1
