#include "dbus1/default_signal_handler.h"

#include <mutex>
#include <thread>

namespace dbus1 {

void defaultSignalHandler::DeliverSignal(const std::string&, const std::string&, const Signal& signal) {
  std::shared_lock<std::shared_mutex> lk(mu);
  if (closed) return;
  for (const Chan<Signal>& ch : signals) {
    if (ch.trySend(signal) == ChanStatus::Ok) continue;
    if (closeChan.Fired()) return;
    // Full: deliver in the background, unless the handler closes first. The close case
    // comes first, so a delivery that has not happened by then is abandoned.
    std::thread([ch, sig = signal, stop = closeChan.Done()]() mutable {
      std::optional<std::monostate> none;
      Select({stop.Recv(none), ch.Send(sig)});
    }).detach();
  }
}

void defaultSignalHandler::Terminate() {
  std::unique_lock<std::shared_mutex> lk(mu);
  closeChan.Fire();
  if (closed) return;
  closed = true;
  for (Chan<Signal>& ch : signals) ch.close();
  signals.clear();
}

void defaultSignalHandler::addSignal(const Chan<Signal>& ch) {
  std::unique_lock<std::shared_mutex> lk(mu);
  if (closed) return;
  signals.push_back(ch);
}

void defaultSignalHandler::removeSignal(const Chan<Signal>& ch) {
  std::unique_lock<std::shared_mutex> lk(mu);
  if (closed) return;
  for (size_t i = signals.size(); i-- > 0;)
    if (signals[i] == ch) signals.erase(signals.begin() + static_cast<long>(i));
}

}  // namespace dbus1
