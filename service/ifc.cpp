// The device object as the bus framework exports it: nine methods with their argument
// names, two status signals, and the four public fields that become read-only properties.
#include <cstdint>
#include <string>

#include "demo.h"
#include "dbus1/base/immortal.h"
#include "dbusutil/describe.h"

namespace zv {

const dbusutil::TypeInfo* Demo::GetTypeInfo() const {
  using dbusutil::arg;
  // Never destroyed: calls may still be dispatched while the process exits.
  static const dbus1::immortal<dbusutil::TypeInfo> info(
      dbusutil::describe<Demo>("Demo")
          .method("Claim", &Demo::Claim, R"(in:"id,cliamed")")
          .method("Enroll", &Demo::Enroll, R"(in:"id,fingerName")")
          .method("StopEnroll", &Demo::StopEnroll)
          .method("Verify", &Demo::Verify, R"(in:"fingerName")")
          .method("StopVerify", &Demo::StopVerify)
          .method("DeleteFinger", &Demo::DeleteFinger, R"(in:"id,fingerName")")
          .method("DeleteAllFingers", &Demo::DeleteAllFingers, R"(in:"id")")
          .method("ListFingers", &Demo::ListFingers, R"(in:"id" out:"fingerNameList")")
          .method("RenameFinger", &Demo::RenameFinger, R"(in:"id,fingerName,newName")")
          .member("srv")
          .member("enrollWorking")
          .member("verifyWorking")
          .member("curID", &Demo::curID)
          .member("stateLocker", &Demo::stateLocker)
          .field("Name", &Demo::Name)
          .field("Type", &Demo::Type)
          .field("State", &Demo::State)
          .field("Capability", &Demo::Capability)
          .signal("EnrollStatus", {arg<std::string>("id"), arg<int32_t>("code"), arg<std::string>("msg")})
          .signal("VerifyStatus", {arg<std::string>("id"), arg<int32_t>("code"), arg<std::string>("msg")})
          .build());
  return &*info;
}

}  // namespace zv
