// The greeter's interface, declared once for its service and its clients:
//   com.example.Greeter: method Greet(s name) -> (s greeting), signal Greeted(s name),
//   property Count (u, read-only, its changes announced)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "dbus1/iface/decl.h"

// What the service implements.
class Greeter {
 public:
  virtual ~Greeter() = default;
  virtual std::pair<std::string, dbus1::Err> Greet(std::string name) = 0;
  virtual uint32_t Count() const = 0;
};

struct GreeterIface : dbus1::iface::Declare<GreeterIface, Greeter> {
  static constexpr std::string_view Name = "com.example.Greeter";
  static constexpr auto Greet = method("Greet", &Greeter::Greet, dbus1::iface::in("name"), dbus1::iface::out("greeting"));
  static constexpr auto Greeted = signal<std::string>("Greeted", dbus1::iface::args("name"));
  static constexpr auto Count = property("Count", &Greeter::Count);
  static constexpr auto Members = members(Greet, Greeted, Count);
};
