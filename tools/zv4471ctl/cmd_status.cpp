// zv4471ctl status
#include <fmt/format.h>

#include "commands.h"
#include "connect.h"
#include "exit_codes.h"
#include "zv4471/device_bus.h"

namespace zvctl {

namespace {

// Each bit is tested on its own, so the words are independent: a state with neither bit set reads
// "abnormal, not claimed". Any other bit goes unmentioned here and shows only in the raw number
// that runStatus prints beside the words.
std::string stateWords(int32_t state) {
  return fmt::format("{}, {}", (state & kStateNormal) ? "normal" : "abnormal",
                     (state & kStateClaimed) ? "claimed" : "not claimed");
}

// An unreachable service is reported as a status result, not through Output::error: a "status"
// event with reachable false, or a service line in text. Both go to the output stream, and both
// give the same exit status.
int unreachable(Output& out, const dbus1::Err& err) {
  if (out.json())
    out.emit(JsonLine().add("event", "status").add("service", zv4471::kBusName).add("reachable", false).add("message",
                                                                                                 err.message()));
  else
    out.text(fmt::format("service:    {} (not reachable: {})", zv4471::kBusName, err.message()));
  return kExitUnreachable;
}

}  // namespace

int runStatus(const Invocation& inv, Output& out) {
  auto [dev, err] = connectDevice(inv);
  if (err) return unreachable(out, err);
  auto [p, perr] = dev->properties();
  // The connection can succeed and this read still fail. An error that means nobody answers gets
  // the same report as a failed connection; any other goes to Output::fail, which picks the exit
  // status.
  if (perr) return zvclient::isUnreachable(perr) ? unreachable(out, perr) : out.fail(perr);
  if (out.json()) {
    // The state goes out raw and decoded. Comparing with 0 yields a bool, so the overload that
    // writes true or false is chosen instead of the one for numbers.
    out.emit(JsonLine()
                 .add("event", "status")
                 .add("service", zv4471::kBusName)
                 .add("reachable", true)
                 .add("name", p.name)
                 .add("type", p.type)
                 .add("state", p.state)
                 .add("normal", (p.state & kStateNormal) != 0)
                 .add("claimed", (p.state & kStateClaimed) != 0)
                 .add("capability", p.capability));
  } else {
    out.text(fmt::format("service:    {} (reachable)", zv4471::kBusName));
    out.text(fmt::format("name:       {}", p.name));
    out.text(fmt::format("type:       {}", p.type));
    out.text(fmt::format("state:      {} ({})", stateWords(p.state), p.state));
    out.text(fmt::format("capability: {}", p.capability));
  }
  return kExitOk;
}

}  // namespace zvctl
