// An export that lasts as long as the guard holding it (Service::ExportScoped).
#pragma once

#include <memory>

#include "dbus1/base/err.h"

namespace dbusutil {

class Service;
class ServerObject;

// Holds an exported ServerObject; destroying the guard stops the export (its error is
// dropped then). An export stopped by other means before is left as it is. The guard may
// outlive its service: there is nothing left to stop then.
class ExportGuard {
 public:
  ExportGuard() = default;
  ExportGuard(std::weak_ptr<Service> service, std::shared_ptr<ServerObject> object);
  ExportGuard(ExportGuard&& other) noexcept;
  ExportGuard& operator=(ExportGuard&& other) noexcept;
  ExportGuard(const ExportGuard&) = delete;
  ExportGuard& operator=(const ExportGuard&) = delete;
  ~ExportGuard();

  // Whether the guard holds an export.
  explicit operator bool() const { return static_cast<bool>(object_); }
  const std::shared_ptr<ServerObject>& Object() const { return object_; }

  // Stops the export now: the object's StopExport, or "service is gone". The guard is empty
  // afterwards; on an empty guard, nothing.
  dbus1::Err Stop();
  // Leaves the export in place and empties the guard.
  std::shared_ptr<ServerObject> Release();

 private:
  std::weak_ptr<Service> service_;
  std::shared_ptr<ServerObject> object_;
};

}  // namespace dbusutil
