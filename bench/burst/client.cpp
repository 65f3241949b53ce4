// The client, the same for every server: Object::Go for the whole burst onto one completion
// queue with room for all of it, and a thread that takes the replies as they come.
#include <chrono>
#include <thread>
#include <unordered_map>
#include <utility>

#include "burst/common.h"
#include "dbus1/conn/conn.h"

namespace burst {

using namespace dbus1;

namespace {
const std::string kMethod = std::string(kIface) + "." + kWork;
}  // namespace

struct Client::State {
  ConnPtr conn;
};

Client::Client(const std::string& address) : state_(std::make_unique<State>()) {
  auto [c, err] = Dial(address);
  if (err) die("client: dial: " + err.message());
  if (Err e = c->Auth()) die("client: auth: " + e.message());
  if (Err e = c->Hello()) die("client: hello: " + e.message());
  state_->conn = std::move(c);
}

Client::~Client() { (void)state_->conn->Close(); }  // done with the connection: nothing to report to

std::vector<Sample> Client::burst(const std::string& busName, const std::vector<uint32_t>& sleeps) {
  dbus1::Object server = state_->conn->Object(busName, ObjectPath(kPath));
  const size_t n = sleeps.size();
  CallQueue done(n);
  // The collector starts first, so that a reply is taken when it comes, even while later
  // calls are still being sent.
  std::vector<std::pair<std::shared_ptr<Call>, uint64_t>> replies;
  replies.reserve(n);
  std::thread collector([&] {
    for (size_t i = 0; i < n; ++i) {
      std::shared_ptr<Call> c;
      if (done.recvFor(c, std::chrono::seconds(60)) != ChanStatus::Ok) die("client: replies missing after 60 s");
      replies.emplace_back(std::move(c), nowNs());
    }
  });
  std::unordered_map<const Call*, size_t> index;
  std::vector<Sample> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i].sleepMs = sleeps[i];
    out[i].sentNs = nowNs();
    index[server.Go(kMethod, 0, done, Args(out[i].sentNs, sleeps[i])).get()] = i;
  }
  collector.join();
  for (auto& [call, repliedNs] : replies) {
    Sample& s = out.at(index.at(call.get()));
    if (Err e = call->Store(s.startedNs)) die("client: Work on " + busName + ": " + e.message());
    if (s.startedNs < s.sentNs) die("client: " + busName + " started a call before it was sent");
    s.repliedNs = repliedNs;
  }
  return out;
}

}  // namespace burst
