// The connection's default signal handler: hands every signal to the catch-all queues
// (Conn::Signal), unchecked. Subscriptions bound to a sender (Conn::Subscribe) are routed by
// the connection before any signal handler sees the signal.
#pragma once

#include <shared_mutex>
#include <vector>

#include "dbus1/export/handler.h"
#include "dbus1/sync/chan.h"

namespace dbus1 {

class defaultSignalHandler : public SignalHandler, public Terminator {
 public:
  // Puts the signal into every subscriber queue in subscription order, never waiting: a
  // full queue gets it as soon as it has room (Chan::post), unless it is closed first.
  void DeliverSignal(const std::string& iface, const std::string& name, const Signal& signal) override;
  // Closes every subscriber queue and forgets them.
  void Terminate() override;

  bool addSignal(const Chan<Signal>& ch);  // false once closed: nothing added
  // Removes every registration of the queue.
  void removeSignal(const Chan<Signal>& ch);

 private:
  std::shared_mutex mu;
  bool closed = false;
  std::vector<Chan<Signal>> signals;
};

}  // namespace dbus1
