// Declarations that must not compile, one per FAULT number (codegen_cli_test.py compiles
// each with the flags of declaration_test.cpp); FAULT 0 is the sound one they differ from.
#include "dbus1/iface/decl.h"

namespace {

class Thing {
 public:
  virtual ~Thing() = default;
  virtual std::pair<std::string, dbus1::Err> Frob(std::string a, int32_t b) = 0;
  virtual int Plain() = 0;  // not a bus method's result
  virtual std::pair<int32_t, dbus1::Err> Level() const = 0;
};

struct Decl : dbus1::iface::Declare<Decl, Thing> {
  static constexpr std::string_view Name = "com.example.Thing";
#if FAULT == 0
  static constexpr auto Frob = method("Frob", &Thing::Frob, dbus1::iface::in("a", "b"), dbus1::iface::out("c"));
#elif FAULT == 1  // an argument without a name
  static constexpr auto Frob = method("Frob", &Thing::Frob, dbus1::iface::in("a", ""), dbus1::iface::out("c"));
#elif FAULT == 2  // fewer names than arguments
  static constexpr auto Frob = method("Frob", &Thing::Frob, dbus1::iface::in("a"), dbus1::iface::out("c"));
#elif FAULT == 3  // no name for the result
  static constexpr auto Frob = method("Frob", &Thing::Frob, dbus1::iface::in("a", "b"));
#elif FAULT == 4  // not a member name
  static constexpr auto Frob = method("Frob-it", &Thing::Frob, dbus1::iface::in("a", "b"), dbus1::iface::out("c"));
#elif FAULT == 5  // a result the bus has no form for
  static constexpr auto Frob = method("Plain", &Thing::Plain);
#elif FAULT == 6  // two arguments of one name
  static constexpr auto Frob = method("Frob", &Thing::Frob, dbus1::iface::in("a", "a"), dbus1::iface::out("c"));
#elif FAULT == 7  // two members of one kind with one name
  static constexpr auto Frob = method("Frob", &Thing::Frob, dbus1::iface::in("a", "b"), dbus1::iface::out("c"));
  static constexpr auto Frob2 = method("Frob", &Thing::Frob, dbus1::iface::in("a", "b"), dbus1::iface::out("c"));
  static constexpr auto Members2 = members(Frob, Frob2);
#elif FAULT == 8  // a setter of another type than the getter
  static constexpr auto Frob = method("Frob", &Thing::Frob, dbus1::iface::in("a", "b"), dbus1::iface::out("c"));
  static constexpr auto Level = property("Level", &Thing::Level, &Thing::Frob);
#elif FAULT == 9  // a signal argument without a name
  static constexpr auto Frob = method("Frob", &Thing::Frob, dbus1::iface::in("a", "b"), dbus1::iface::out("c"));
  static constexpr auto Sig = signal<std::string, int32_t>("Sig", dbus1::iface::args("x"));
#elif FAULT == 10  // not an error name
  static constexpr auto Frob = method("Frob", &Thing::Frob, dbus1::iface::in("a", "b"), dbus1::iface::out("c"));
  static constexpr auto Bad = error("NoDots");
#endif
  static constexpr auto Members = members(Frob);
};

}  // namespace

int main() { return std::tuple_size_v<std::remove_cvref_t<decltype(Decl::Members)>> == 1 ? 0 : 1; }
