// The device object as the bus framework exports it: nine methods with their argument
// names, two status signals, and the four public fields that become read-only properties.
#include <cstdint>
#include <string>

#include "dbusutil/describe.h"
#include "demo.h"

namespace zv {

// Argument names are counted against each method's parameters when this compiles; the
// data members are listed in declaration order (checked when the description is built).
dbusutil::TypeInfoOf<Demo> Demo::Describe() {
  using dbusutil::in;
  using dbusutil::out;
  return dbusutil::describe<Demo>("Demo")
      .method("Claim", &Demo::Claim, in("id", "cliamed"))
      .method("Enroll", &Demo::Enroll, in("id", "fingerName"))
      .method("StopEnroll", &Demo::StopEnroll)
      .method("Verify", &Demo::Verify, in("fingerName"))
      .method("StopVerify", &Demo::StopVerify)
      .method("DeleteFinger", &Demo::DeleteFinger, in("id", "fingerName"))
      .method("DeleteAllFingers", &Demo::DeleteAllFingers, in("id"))
      .method("ListFingers", &Demo::ListFingers, in("id"), out("fingerNameList"))
      .method("RenameFinger", &Demo::RenameFinger, in("id", "fingerName", "newName"))
      .member("srv")
      .member("enrollWorking")
      .member("verifyWorking")
      .member("curID", &Demo::curID)
      .member("stateLocker", &Demo::stateLocker)
      .field("Name", &Demo::Name)
      .field("Type", &Demo::Type)
      .field("State", &Demo::State)
      .field("Capability", &Demo::Capability)
      .signal(EnrollStatus)
      .signal(VerifyStatus)
      .build();
}

}  // namespace zv
