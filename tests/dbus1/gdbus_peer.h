// An independent peer for tests: an object served by GDBus (GLib's gio) on a bus, in a
// thread of its own. Interface "com.zezovavaro.Test" at "/test":
//   Echo(v) -> v                  the variant as it came
//   Concat(s, i) -> s             "<s>:<i>"
//   Fail(s name, s text)          an error reply with that name and text
//   Sleep(u ms)                   replies after ms milliseconds
//   ReadFd(h) -> s                everything readable from the descriptor
//   MakePipe(s) -> h              the read end of a pipe holding the text
//   Emit(s)                       emits the signal com.zezovavaro.Test.Pinged(s) from /test
//   property Name (s) = "gdbus-peer"
#pragma once

#include <gio/gio.h>

#include <string>
#include <thread>

namespace testbus {

class GdbusPeer {
 public:
  explicit GdbusPeer(const std::string& address);
  ~GdbusPeer();
  GdbusPeer(const GdbusPeer&) = delete;
  GdbusPeer& operator=(const GdbusPeer&) = delete;

  bool ok() const { return conn_ != nullptr; }
  std::string uniqueName() const;
  GDBusConnection* connection() const { return conn_; }

 private:
  void run(const std::string& address);

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::thread thread_;
};

}  // namespace testbus
