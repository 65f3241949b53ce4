/*
 * Ties the export of an object to the life of a guard: destroying the guard or assigning over it
 * stops the export. Stop and Release both empty object_, so a stopped, released or moved-from
 * guard has nothing left to do. The service is held weakly and may be gone before the guard.
 */
#include "dbusutil/export_guard.h"

#include <utility>

#include "dbusutil/server_object.h"
#include "dbusutil/service.h"

namespace dbusutil {

ExportGuard::ExportGuard(std::weak_ptr<Service> service, std::shared_ptr<ServerObject> object)
    : service_(std::move(service)), object_(std::move(object)) {}

ExportGuard::ExportGuard(ExportGuard&& other) noexcept
    : service_(std::move(other.service_)), object_(std::exchange(other.object_, nullptr)) {}

ExportGuard& ExportGuard::operator=(ExportGuard&& other) noexcept {
  // Without this test a self-move would stop the guard's own export.
  if (this != &other) {
    (void)Stop();
    service_ = std::move(other.service_);
    object_ = std::exchange(other.object_, nullptr);
  }
  return *this;
}

ExportGuard::~ExportGuard() { (void)Stop(); }

dbus1::Err ExportGuard::Stop() {
  // Cleared before anything can fail, so a second Stop returns no error even when the first one
  // did.
  auto object = std::exchange(object_, nullptr);
  if (!object) return {};
  auto service = service_.lock();
  if (!service) return dbus1::Err::plain("service is gone");
  // Stopped by other means already (StopExport, or exported anew by another object): not ours.
  if (service->GetServerObjectByPath(object->Path()) != object) return {};
  return object->StopExport();
}

std::shared_ptr<ServerObject> ExportGuard::Release() { return std::exchange(object_, nullptr); }

}  // namespace dbusutil
