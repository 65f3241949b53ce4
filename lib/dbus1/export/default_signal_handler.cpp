#include "dbus1/export/default_signal_handler.h"

#include <mutex>

namespace dbus1 {

void defaultSignalHandler::DeliverSignal(const std::string&, const std::string&, const Signal& signal) {
  std::shared_lock<std::shared_mutex> lk(mu);
  if (closed) return;
  // A full queue takes the signal as soon as it has room, after those waiting before it;
  // reading goes on meanwhile. Closing the handler closes the queues, which drops them.
  for (const Chan<Signal>& ch : signals) ch.post(signal);
}

void defaultSignalHandler::Terminate() {
  std::unique_lock<std::shared_mutex> lk(mu);
  if (closed) return;
  closed = true;
  for (Chan<Signal>& ch : signals) ch.close();
  signals.clear();
}

bool defaultSignalHandler::addSignal(const Chan<Signal>& ch) {
  std::unique_lock<std::shared_mutex> lk(mu);
  if (closed) return false;
  signals.push_back(ch);
  return true;
}

void defaultSignalHandler::removeSignal(const Chan<Signal>& ch) {
  std::unique_lock<std::shared_mutex> lk(mu);
  if (closed) return;
  for (size_t i = signals.size(); i-- > 0;)
    if (signals[i] == ch) signals.erase(signals.begin() + static_cast<long>(i));
}

}  // namespace dbus1
