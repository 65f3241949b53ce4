// A declaration written by hand: the greeter of the examples, with every kind of member.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "dbus1/iface/decl.h"

namespace handwritten {

class Greeter {
 public:
  virtual ~Greeter() = default;
  // The caller's unique name comes first and is no bus argument.
  virtual std::pair<std::string, dbus1::Err> Greet(dbus1::Sender who, std::string name) = 0;
  virtual dbus1::Err Reset() = 0;
  virtual std::pair<uint32_t, dbus1::Err> Count() const = 0;
  virtual int32_t Level() const = 0;  // a getter that cannot fail returns the value
  virtual dbus1::Err SetLevel(int32_t level) = 0;
  virtual std::pair<std::string, dbus1::Err> Version() const = 0;
  virtual dbus1::Err SetSecret(std::string secret) = 0;
};

struct GreeterIface : dbus1::iface::Declare<GreeterIface, Greeter> {
  static constexpr std::string_view Name = "com.example.Greeter";
  static constexpr auto Greet = method("Greet", &Greeter::Greet, dbus1::iface::in("name"), dbus1::iface::out("greeting"));
  static constexpr auto Reset = method("Reset", &Greeter::Reset);
  static constexpr auto Greeted = signal<std::string, uint32_t>("Greeted", dbus1::iface::args("who", "count"));
  static constexpr auto Count = property("Count", &Greeter::Count);
  static constexpr auto Level = property<dbus1::iface::Emits::Invalidates>("Level", &Greeter::Level, &Greeter::SetLevel);
  static constexpr auto Version = property<dbus1::iface::Emits::Const>("Version", &Greeter::Version);
  static constexpr auto Secret = writeOnly<dbus1::iface::Emits::False>("Secret", &Greeter::SetSecret);
  static constexpr auto Rude = error("com.example.Greeter.Error.Rude");
  static constexpr auto Members = members(Greet, Reset, Greeted, Count, Level, Version, Secret, Rude);
};

}  // namespace handwritten
