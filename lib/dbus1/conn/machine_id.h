// The machine's id, as Peer.GetMachineId answers it.
#pragma once

#include <string>

namespace dbus1 {

// The id from /etc/machine-id, else /var/lib/dbus/machine-id (32 lower-case hex digits),
// read once; empty when neither holds one.
const std::string& MachineID();

// Whether `id` has the form of a machine id: 32 hex digits.
bool IsMachineID(const std::string& id);

}  // namespace dbus1
