// Running a service until it is told to stop: SIGINT or SIGTERM, without a thread of the
// program's own waiting for them.
//
//   auto [conn, err] = dbus1::Session();
//   ... export, own a name ...
//   return dbus1::RunUntilSignal(*conn) ? 1 : 0;
//
// The signals are taken through a signalfd while the calling thread waits; the thread's
// signal mask is restored before it returns. The library's own threads block every
// signal, so in a program whose other threads block SIGINT and SIGTERM as well (or that
// has none), the signal reaches the waiting thread and ends the run, not the process.
#pragma once

#include <utility>

#include "dbus1/base/err.h"
#include "dbus1/sync/oneshot.h"

namespace dbus1 {

class Conn;

// Waits until SIGINT or SIGTERM comes (the signal's number) or `stop` fires (0).
[[nodiscard]] std::pair<int, Err> WaitForSignal(const OneShot& stop);
// Runs until SIGINT or SIGTERM (no error) or until the connection ends: the error that
// ended it (a lost bus), or a ConnStateError for a Close of the program's own.
[[nodiscard]] Err RunUntilSignal(Conn& conn);

}  // namespace dbus1
