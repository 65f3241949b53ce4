// The Authority that asks polkitd over the bus: CheckAuthorization for the caller's
// unique name ("system-bus-name" subject), with AllowUserInteraction only when the
// caller's own call allowed interaction.
//
// A check is bounded (kInteractiveBound when a person may be asked for a password, else
// kQuietBound) and cancelled (CancelCheckAuthorization) when the caller leaves the bus or
// the bound passes. polkitd may be started by the bus on the first check; one that is not
// there, does not answer or fails refuses the caller (AuthorizationUnavailable).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "access.h"
#include "bus_callers.h"
#include "dbus1/conn/conn.h"

namespace zv {

class PolkitAuthority : public Authority {
 public:
  // `callers` tells when a caller leaves; may be null (no cancellation on departure).
  PolkitAuthority(dbus1::ConnPtr conn, std::shared_ptr<BusCallers> callers) : conn_(std::move(conn)), callers_(std::move(callers)) {}
  dbus1::Err Check(const Caller& caller, std::string_view action) override;

  static constexpr char kBusName[] = "org.freedesktop.PolicyKit1";
  static constexpr char kPath[] = "/org/freedesktop/PolicyKit1/Authority";
  static constexpr char kInterface[] = "org.freedesktop.PolicyKit1.Authority";
  static constexpr std::chrono::seconds kInteractiveBound{120};
  static constexpr std::chrono::seconds kQuietBound{5};

 private:
  dbus1::ConnPtr conn_;
  std::shared_ptr<BusCallers> callers_;
  std::atomic<uint64_t> checks_{0};
};

}  // namespace zv
