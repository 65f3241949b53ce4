// The device as zv4471ctl reaches it, and the names it uses from zvclient.
#pragma once

#include <memory>
#include <utility>

#include "cli.h"
#include "zv4471client/device.h"
#include "zv4471client/status_event.h"
#include "zv4471client/store_entry.h"

namespace zvctl {

using zvclient::Device;
using zvclient::DeviceIface;
using zvclient::EventKind;
using zvclient::kStateClaimed;
using zvclient::kStateNormal;
using zvclient::Operation;
using zvclient::PendingCall;
using zvclient::StatusEvent;
using zvclient::StatusSignal;
using zvclient::StatusStream;

// The device over the bus the command line names (--address, else the system bus); its
// calls allow interaction when a person can be asked (Invocation::interactive).
std::pair<std::unique_ptr<Device>, dbus1::Err> connectDevice(const Invocation& inv);

}  // namespace zvctl
