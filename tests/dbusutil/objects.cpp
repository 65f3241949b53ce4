/*
 * Supplies the method bodies and bus descriptions of the implementers that the tests export. Each
 * GetTypeInfo here builds its description on the first call and returns the same pointer
 * afterwards, so the objects of a class share one. The Device methods keep no state and answer
 * from their arguments alone, while Counter holds a number that both a property write and the
 * program's own bump can change. Extra adds a named error and a plain one beside an ordinary
 * result.
 */
#include "objects.h"

// Stands outside the namespace, hence the qualified names, and ahead of the Settings description,
// which registers a Point member.
DBUS1_RECORD(fwtest::Point, dbus1::field("X", &fwtest::Point::X), dbus1::field("Label", &fwtest::Point::Label));

namespace fwtest {

using dbusutil::arg;
using dbusutil::describe;

const TypeInfo* Device::GetTypeInfo() const {
  // Argument names are matched by position. TypedFormSameIntrospection compares this interface
  // with TypedDevice's, so a name changed here, "cliamed" included, must change there too.
  static const TypeInfo info =
      describe<Device>("Device")
          .method("Claim", &Device::Claim)
          .method("Enroll", &Device::Enroll)
          .method("StopEnroll", &Device::StopEnroll)
          .method("Verify", &Device::Verify)
          .method("StopVerify", &Device::StopVerify)
          .method("DeleteFinger", &Device::DeleteFinger)
          .method("DeleteAllFingers", &Device::DeleteAllFingers)
          .method("ListFingers", &Device::ListFingers)
          .method("RenameFinger", &Device::RenameFinger)
          .methods({
              {"Claim", R"(in:"id,cliamed")"},
              {"Enroll", R"(in:"id,fingerName")"},
              {"Verify", R"(in:"fingerName")"},
              {"DeleteFinger", R"(in:"id,fingerName")"},
              {"DeleteAllFingers", R"(in:"id")"},
              {"ListFingers", R"(in:"id" out:"fingerNameList")"},
              {"RenameFinger", R"(in:"id,fingerName,newName")"},
          })
          .signal("EnrollStatus", {arg<std::string>("id"), arg<int32_t>("code"), arg<std::string>("msg")})
          .signal("VerifyStatus", {arg<std::string>("id"), arg<int32_t>("code"), arg<std::string>("msg")})
          .member("present")
          .member("curID")
          .member("stateLocker", &Device::stateLocker)
          .field("Name", &Device::Name)
          .field("Type", &Device::Type)
          .field("State", &Device::State)
          .field("Capability", &Device::Capability)
          .build();
  return &info;
}

// A plain error travels unnamed; the texts are those of the device service.
Err Device::Claim(std::string, bool claimed) {
  // The flag alone decides; the id is not looked at.
  return claimed ? Err() : dbus1::Err::plain("device not claimed");
}
Err Device::Enroll(std::string, std::string) { return {}; }
Err Device::StopEnroll() { return {}; }
Err Device::Verify(std::string) { return {}; }
Err Device::StopVerify() { return {}; }
Err Device::DeleteFinger(std::string, std::string) { return {}; }
Err Device::DeleteAllFingers(std::string) { return {}; }
std::pair<std::vector<std::string>, Err> Device::ListFingers(std::string id) {
  // The id is worked into the reply, so a caller can tell that its argument arrived: "u" gives
  // "u-left" and "u-right".
  return {{id + "-left", id + "-right"}, Err()};
}
Err Device::RenameFinger(std::string, std::string, std::string) { return {}; }

// The atomic is read into a plain uint32_t first, the type that GetType promises.
std::pair<dbus1::Value, Err> Counter::GetValue() { return {dbus1::toValue(uint32_t(n)), Err()}; }
std::pair<bool, Err> Counter::SetValue(const dbus1::Value& v) {
  uint32_t x = static_cast<uint32_t>(v.uint64());
  // The limit is inclusive: 1000 is stored, 1001 is refused and leaves n as it was.
  if (x > 1000) return {false, dbus1::NewBusError("com.example.Error.TooBig", "too big")};
  // The exchange stores and fetches the old value in one atomic step, so the flag tells truly
  // whether this write changed anything: from 0, writing 5 gives true, writing 5 again gives
  // false.
  return {n.exchange(x) != x, Err()};
}
void Counter::bump() {
  // Keeps the result of this very increment; reading n again for the notice could pick up another
  // thread's change.
  uint32_t x = ++n;
  // The function is empty until a notifier is set, and calling an empty std::function throws.
  if (notify) notify(dbus1::toValue(x));
}

const TypeInfo* Settings::GetTypeInfo() const {
  // Each rule has its own field, so a test picks a case by name: a change of Level is announced
  // with its value, one of Mode by name only.
  static const TypeInfo info = describe<Settings>("Settings")
                                   .field("PropsMu", &Settings::PropsMu)
                                   .field("Level", &Settings::Level, R"(prop:"access:rw")")
                                   .field("Mode", &Settings::Mode, R"(prop:"access:rw,emit:invalidates")")
                                   .field("Quiet", &Settings::Quiet, R"(prop:"access:rw,emit:false")")
                                   .field("Secret", &Settings::Secret, R"(prop:"access:w")")
                                   .field("Where", &Settings::Where, R"(prop:"access:rw")")
                                   .field("Count", &Settings::Count, R"(prop:"access:rw")")
                                   .field("Guarded", &Settings::Guarded)
                                   .field("GuardedMu", &Settings::GuardedMu)
                                   .field("NotProp", &Settings::NotProp, R"(prop:"-")")
                                   .build();
  return &info;
}

const TypeInfo* Extra::GetTypeInfo() const {
  // Hello gets only an out name, because its Sender parameter is not a bus argument.
  static const TypeInfo info = describe<Extra>("Extra")
                                   .method("Hello", &Extra::Hello, R"(out:"greeting")")
                                   .method("FailNamed", &Extra::FailNamed, R"(in:"text")")
                                   .method("Halve", &Extra::Halve, R"(in:"n" out:"half,rest")")
                                   .member("iface")
                                   .build();
  return &info;
}

Err Extra::FailNamed(std::string text) {
  return dbus1::NewBusError("com.example.Error.Named", text);
}

std::tuple<int32_t, int32_t, dbus1::Err> Extra::Halve(int32_t n) {
  // Refused before dividing, as C++ rounds towards zero and -7 would give -3 and -1. The zeros
  // only fill the tuple; 7 gives 3 and 1.
  if (n < 0) return {0, 0, dbus1::Err::plain("negative")};
  return {n / 2, n % 2, {}};
}

}  // namespace fwtest
