/*
 * Tests a signal's type, sender, order and id in turn; the first test that fails leaves the
 * verdict Ignored with its reason.
 */
#include "status_filter.h"

#include "zv4471client/device.h"

namespace zvpam {

StatusFilter::Verdict StatusFilter::judge(const dbus1::Signal& s) const {
  Verdict v;
  auto status = zvclient::statusSignal(s, "VerifyStatus");
  if (!status) {
    v.why = "not a VerifyStatus: " + s.Name;
    return v;
  }
  if (s.Sender != owner_) {
    v.why = "VerifyStatus not from the service (sender " + s.Sender + ", service " + owner_ + ")";
  } else if (!answered_ || s.Serial <= replySerial_) {
    // With a reply serial of 40, a status with serial 40 is refused and 41 passes.
    v.why = "VerifyStatus sent before the reply to Verify";
  } else if (status->id != id_) {
    v.why = "VerifyStatus for another id (" + status->id + ")";
  } else {
    v.kind = Kind::Status;
    v.code = status->code;
    v.msg = std::move(status->msg);
  }
  return v;
}

}  // namespace zvpam
