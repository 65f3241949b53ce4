// Exported types for the framework's tests.
#pragma once

#include <atomic>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "dbusutil/describe.h"
#include "dbusutil/errors.h"
#include "dbusutil/service.h"

namespace fwtest {

using dbus1::Err;
using dbusutil::TypeInfo;

// Shaped like the fingerprint device object: nine methods, two signals, four read-only
// properties, members that are not public. Its interface name is empty while `present`
// is false.
class Device : public dbusutil::Implementer {
 public:
  std::string GetInterfaceName() override { return present ? "com.example.Device" : ""; }
  const TypeInfo* GetTypeInfo() const override;

  Err Claim(std::string id, bool claimed);
  Err Enroll(std::string id, std::string fingerName);
  Err StopEnroll();
  Err Verify(std::string fingerName);
  Err StopVerify();
  Err DeleteFinger(std::string id, std::string fingerName);
  Err DeleteAllFingers(std::string id);
  std::pair<std::vector<std::string>, Err> ListFingers(std::string id);
  Err RenameFinger(std::string id, std::string fingerName, std::string newName);

  std::atomic<bool> present{true};
  std::string curID;
  std::shared_mutex stateLocker;
  std::string Name = "Norvanta ZV4471";
  int32_t Type = 2;
  std::atomic<int32_t> State{1};
  int32_t Capability = 0;
};

// Properties of every kind and rule.
struct Point {
  int32_t X = 0;
  std::string Label;
};

class Counter : public dbusutil::Property {
 public:
  const dbus1::Type* GetType() override { return dbus1::typeOf<uint32_t>(); }
  std::pair<dbus1::Value, Err> GetValue() override;
  std::pair<bool, Err> SetValue(const dbus1::Value& v) override;
  void SetNotifyChangedFunc(std::function<void(const dbus1::Value&)> f) override { notify = std::move(f); }
  // A change made by the program: the framework hears of it through the notifier.
  void bump();

  std::atomic<uint32_t> n{0};
  std::function<void(const dbus1::Value&)> notify;
};

class Settings : public dbusutil::Implementer {
 public:
  std::string GetInterfaceName() override { return "com.example.Settings"; }
  const TypeInfo* GetTypeInfo() const override;

  std::shared_mutex PropsMu;
  int32_t Level = 1;                  // access:rw
  std::string Mode = "auto";          // access:rw, emit:invalidates
  int32_t Quiet = 0;                  // access:rw, emit:false
  std::string Secret = "s";           // access:w
  Point Where{3, "home"};             // access:rw, a structure
  std::shared_ptr<Counter> Count = std::make_shared<Counter>();  // access:rw, custom
  std::string Guarded = "g";          // read-only, guarded by GuardedMu
  std::shared_mutex GuardedMu;
  int32_t NotProp = 0;                // prop:"-"
};

// A second interface at the same path as a Settings.
class Extra : public dbusutil::Implementer {
 public:
  std::string GetInterfaceName() override { return iface; }
  const TypeInfo* GetTypeInfo() const override;
  std::pair<std::string, Err> Hello(dbus1::Sender who) { return {"hello " + who, Err()}; }
  Err FailNamed(std::string text);
  // Ends with a plain error, as the device object's methods do.
  std::tuple<int32_t, int32_t, dbus1::Err> Halve(int32_t n);
  std::string iface = "com.example.Extra";
};

// An implementer without a description.
class Bare : public dbusutil::Implementer {
 public:
  std::string GetInterfaceName() override { return "com.example.Bare"; }
  const TypeInfo* GetTypeInfo() const override { return {}; }
};

}  // namespace fwtest
