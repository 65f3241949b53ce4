#include "objects.h"

DBUS1_RECORD(fwtest::Point, dbus1::field("X", &fwtest::Point::X), dbus1::field("Label", &fwtest::Point::Label));

namespace fwtest {

using dbusutil::arg;
using dbusutil::describe;

const TypeInfo* Device::GetTypeInfo() const {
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
ErrorPtr Device::Claim(std::string, bool claimed) {
  return claimed ? nullptr : dbusutil::ToError(dbus1::Err::plain("device not claimed"));
}
ErrorPtr Device::Enroll(std::string, std::string) { return nullptr; }
ErrorPtr Device::StopEnroll() { return nullptr; }
ErrorPtr Device::Verify(std::string) { return nullptr; }
ErrorPtr Device::StopVerify() { return nullptr; }
ErrorPtr Device::DeleteFinger(std::string, std::string) { return nullptr; }
ErrorPtr Device::DeleteAllFingers(std::string) { return nullptr; }
std::pair<std::vector<std::string>, ErrorPtr> Device::ListFingers(std::string id) {
  return {{id + "-left", id + "-right"}, nullptr};
}
ErrorPtr Device::RenameFinger(std::string, std::string, std::string) { return nullptr; }

std::pair<dbus1::Value, ErrorPtr> Counter::GetValue() { return {dbus1::toValue(uint32_t(n)), nullptr}; }
std::pair<bool, ErrorPtr> Counter::SetValue(const dbus1::Value& v) {
  uint32_t x = static_cast<uint32_t>(v.uint64());
  if (x > 1000) return {false, dbusutil::ToError(dbusutil::NewNamedError("com.example.Error.TooBig", "too big"))};
  return {n.exchange(x) != x, nullptr};
}
void Counter::bump() {
  uint32_t x = ++n;
  if (notify) notify(dbus1::toValue(x));
}

const TypeInfo* Settings::GetTypeInfo() const {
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
  static const TypeInfo info = describe<Extra>("Extra")
                                   .method("Hello", &Extra::Hello, R"(out:"greeting")")
                                   .method("FailNamed", &Extra::FailNamed, R"(in:"text")")
                                   .method("Halve", &Extra::Halve, R"(in:"n" out:"half,rest")")
                                   .member("iface")
                                   .build();
  return &info;
}

ErrorPtr Extra::FailNamed(std::string text) {
  return dbusutil::ToError(dbusutil::NewNamedError("com.example.Error.Named", text));
}

std::tuple<int32_t, int32_t, dbus1::Err> Extra::Halve(int32_t n) {
  if (n < 0) return {0, 0, dbus1::Err::plain("negative")};
  return {n / 2, n % 2, {}};
}

}  // namespace fwtest
