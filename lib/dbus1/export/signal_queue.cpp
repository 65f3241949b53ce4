// The queue of signals (SignalQueue), built into the library.
#include "dbus1/export/handler.h"
#include "dbus1/sync/chan_state.h"

namespace dbus1 {

template class Chan<Signal>;

}  // namespace dbus1
