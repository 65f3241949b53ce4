// sd-bus (libsystemd): sd_bus_message_new_*, append, seal, rewind, read back.
//
// sd-bus makes messages only for a bus, so the runners share a bus that is connected to
// a second one over a socketpair (anonymous authentication, no bus daemon). No message
// is sent: a sealed sd-bus message holds its wire form, and reading it back parses that.
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "marshal/cases.h"

namespace marshal {

namespace {

// sd-bus reports failure as a negative errno value, so -EINVAL becomes the text for EINVAL. Zero
// and positive results pass, which lets the read loops use them to tell the end of an array from
// an element.
void ok(int r, const char* what) {
  if (r < 0) throw std::runtime_error(std::string("sd-bus: ") + what + ": " + std::strerror(-r));
}

// Two connected bus objects in one thread, one on each end of a socketpair. The constructor
// returns once the client has authenticated and throws otherwise; only the client is used to make
// messages.
struct BusPair {
  sd_bus* client = nullptr;
  sd_bus* server = nullptr;
  BusPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0) throw std::runtime_error("socketpair");
    sd_id128_t id;
    ok(sd_id128_randomize(&id), "id");
    ok(sd_bus_new(&server), "new");
    ok(sd_bus_set_fd(server, fds[0], fds[0]), "set_fd");
    // The server side of the handshake has to present an id, hence the random one made above.
    ok(sd_bus_set_server(server, 1, id), "set_server");
    // Anonymous authentication has to be allowed on both ends, so the client gets the same setting
    // below.
    ok(sd_bus_set_anonymous(server, 1), "set_anonymous");
    ok(sd_bus_new(&client), "new");
    ok(sd_bus_set_fd(client, fds[1], fds[1]), "set_fd");
    ok(sd_bus_set_anonymous(client, 1), "set_anonymous");
    // Starting only begins the handshake. Each end needs replies from the other, so the loop below
    // has to process them in turn.
    ok(sd_bus_start(server), "start");
    ok(sd_bus_start(client), "start");
    // Drive both ends until the authentication is done.
    for (int i = 0; i < 1000 && !(sd_bus_is_ready(client) > 0 && sd_bus_is_ready(server) > 0); ++i) {
      ok(sd_bus_process(client, nullptr), "process");
      ok(sd_bus_process(server, nullptr), "process");
      // The first 11 passes run without a pause. After that each waits at least 100 microseconds,
      // so a handshake that never completes ends after 1000 passes, with roughly 0.1 s or more
      // spent sleeping.
      if (i > 10) usleep(100);
    }
    if (sd_bus_is_ready(client) <= 0) throw std::runtime_error("sd-bus: pair did not authenticate");
  }
  ~BusPair() {
    sd_bus_flush_close_unref(client);
    sd_bus_flush_close_unref(server);
  }
};

sd_bus* bus() {
  // Built on the first call and shared by all runners. If the constructor throws, the static stays
  // uninitialised and the next call tries again.
  static BusPair pair;
  return pair.client;
}

// Owns one message.
struct Msg {
  // Filled through its address by the sd_bus_message_new_* calls. It stays null if creation fails,
  // and unref accepts null.
  sd_bus_message* m = nullptr;
  ~Msg() { sd_bus_message_unref(m); }
};

// The returned pointer is borrowed: msg remains the owner and must outlive its use.
sd_bus_message* methodCall(Msg& msg, const char* member) {
  ok(sd_bus_message_new_method_call(bus(), &msg.m, kService, kPath, kInterface, member), "new_method_call");
  return msg.m;
}

// Seals the message (this writes its wire form) and goes back to the start of the body.
void sealAndRewind(sd_bus_message* m) {
  // No bus sends the message, so the cookie (its serial) is given by hand as 1. After sealing the
  // message is read-only, so everything has to be appended before this call.
  ok(sd_bus_message_seal(m, 1, 0), "seal");
  // The 1 rewinds the whole message rather than just the container being read.
  ok(sd_bus_message_rewind(m, 1), "rewind");
}

EnrollStatus sis() {
  const EnrollStatus& s = enrollStatus();
  Msg msg;
  ok(sd_bus_message_new_signal(bus(), &msg.m, kPath, kInterface, "EnrollStatus"), "new_signal");
  ok(sd_bus_message_append(msg.m, "sis", s.id.c_str(), s.code, s.msg.c_str()), "append");
  sealAndRewind(msg.m);
  const char* id;
  int32_t code;
  const char* text;
  // The strings point into the message, so they are copied into the result before msg releases it.
  ok(sd_bus_message_read(msg.m, "sis", &id, &code, &text), "read");
  return EnrollStatus{id, code, text};
}

// Appends one variant. For basic types the "v" in the format is followed by two arguments, the
// content's signature and then the value.
void appendProp(sd_bus_message* m, const Prop& p) {
  std::visit(
      [m](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          ok(sd_bus_message_append(m, "v", "s", x.c_str()), "append");
        } else if constexpr (std::is_same_v<T, int32_t>) {
          ok(sd_bus_message_append(m, "v", "i", x), "append");
        } else if constexpr (std::is_same_v<T, uint32_t>) {
          ok(sd_bus_message_append(m, "v", "u", x), "append");
        } else if constexpr (std::is_same_v<T, bool>) {
          // sd-bus takes a boolean as an int in its variable arguments.
          ok(sd_bus_message_append(m, "v", "b", int{x}), "append");
        } else if constexpr (std::is_same_v<T, double>) {
          ok(sd_bus_message_append(m, "v", "d", x), "append");
        } else if constexpr (std::is_same_v<T, int64_t>) {
          ok(sd_bus_message_append(m, "v", "x", x), "append");
        } else if constexpr (std::is_same_v<T, ObjPath>) {
          ok(sd_bus_message_append(m, "v", "o", x.path.c_str()), "append");
        } else {
          // The array is built by hand inside the variant: the variant is opened with the full
          // signature "as", the array with its element type "s", and they close in reverse order.
          ok(sd_bus_message_open_container(m, 'v', "as"), "open");
          ok(sd_bus_message_open_container(m, 'a', "s"), "open");
          for (const std::string& s : x) ok(sd_bus_message_append_basic(m, 's', s.c_str()), "append");
          ok(sd_bus_message_close_container(m), "close");
          ok(sd_bus_message_close_container(m), "close");
        }
      },
      p);
}

Prop readProp(sd_bus_message* m) {
  const char* contents = nullptr;
  // Entering a variant requires its content signature, so that is looked up first without moving
  // the read position.
  ok(sd_bus_message_peek_type(m, nullptr, &contents), "peek");
  ok(sd_bus_message_enter_container(m, 'v', contents), "enter");
  Prop out;
  switch (contents[0]) {
    // Both types are read as a C string; the type character decides which alternative of Prop is
    // stored, and a mix-up would make the check fail.
    case 's': case 'o': {
      const char* s;
      ok(sd_bus_message_read_basic(m, contents[0], &s), "read");
      if (contents[0] == 's') {
        out = std::string(s);
      } else {
        out = ObjPath{s};
      }
      break;
    }
    case 'i': {
      int32_t x;
      ok(sd_bus_message_read_basic(m, 'i', &x), "read");
      out = x;
      break;
    }
    case 'u': {
      uint32_t x;
      ok(sd_bus_message_read_basic(m, 'u', &x), "read");
      out = x;
      break;
    }
    case 'b': {
      // sd-bus stores a boolean through an int pointer, so a bool variable would be too small for
      // the write.
      int x;
      ok(sd_bus_message_read_basic(m, 'b', &x), "read");
      out = x != 0;
      break;
    }
    case 'd': {
      double x;
      ok(sd_bus_message_read_basic(m, 'd', &x), "read");
      out = x;
      break;
    }
    case 'x': {
      int64_t x;
      ok(sd_bus_message_read_basic(m, 'x', &x), "read");
      out = x;
      break;
    }
    case 'a': {
      std::vector<std::string> v;
      ok(sd_bus_message_enter_container(m, 'a', "s"), "enter");
      const char* s;
      int r;
      while ((r = sd_bus_message_read_basic(m, 's', &s)) > 0) v.emplace_back(s);
      // The loop stops both at the end of the array (0) and on an error (negative); this check
      // tells the two apart.
      ok(r, "read");
      ok(sd_bus_message_exit_container(m), "exit");
      out = std::move(v);
      break;
    }
    default: throw std::runtime_error("unexpected variant");
  }
  // Reached with the content fully read; sd-bus refuses to leave a container that still has unread
  // elements.
  ok(sd_bus_message_exit_container(m), "exit");
  return out;
}

// Arguments are appended straight to the message, with no outer tuple. Each dictionary entry is a
// container of type 'e' whose contents are written without braces, "sv", while the array's element
// type has them, "{sv}".
Props dict() {
  Msg msg;
  sd_bus_message* m = methodCall(msg, "SetProperties");
  ok(sd_bus_message_open_container(m, 'a', "{sv}"), "open");
  for (const auto& [k, p] : props()) {
    ok(sd_bus_message_open_container(m, 'e', "sv"), "open");
    ok(sd_bus_message_append_basic(m, 's', k.c_str()), "append");
    appendProp(m, p);
    ok(sd_bus_message_close_container(m), "close");
  }
  ok(sd_bus_message_close_container(m), "close");
  sealAndRewind(m);
  Props out;
  ok(sd_bus_message_enter_container(m, 'a', "{sv}"), "enter");
  int r;
  // Returns 0 once the array has no more entries, which ends the loop; a negative result is caught
  // by the check after it.
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* k;
    ok(sd_bus_message_read_basic(m, 's', &k), "read");
    // The key is read in statements of its own because the read position moves forward: as two
    // arguments of one call, the key and value reads could run in either order.
    std::string key(k);
    out.emplace(std::move(key), readProp(m));
    ok(sd_bus_message_exit_container(m), "exit");
  }
  ok(r, "enter");
  ok(sd_bus_message_exit_container(m), "exit");
  return out;
}

std::vector<std::string> stringList() {
  Msg msg;
  sd_bus_message* m = methodCall(msg, "SetNames");
  ok(sd_bus_message_open_container(m, 'a', "s"), "open");
  for (const std::string& s : strings()) ok(sd_bus_message_append_basic(m, 's', s.c_str()), "append");
  ok(sd_bus_message_close_container(m), "close");
  sealAndRewind(m);
  std::vector<std::string> out;
  ok(sd_bus_message_enter_container(m, 'a', "s"), "enter");
  const char* s;
  int r;
  while ((r = sd_bus_message_read_basic(m, 's', &s)) > 0) out.emplace_back(s);
  ok(r, "read");
  ok(sd_bus_message_exit_container(m), "exit");
  return out;
}

// Same container rules as in dict(), with 'r' for a struct: "(sisa{ss})" names it as an element
// type, "sisa{ss}" lists its contents.
std::vector<Item> itemList() {
  Msg msg;
  sd_bus_message* m = methodCall(msg, "SetItems");
  ok(sd_bus_message_open_container(m, 'a', "(sisa{ss})"), "open");
  for (const Item& it : items()) {
    ok(sd_bus_message_open_container(m, 'r', "sisa{ss}"), "open");
    ok(sd_bus_message_append(m, "sis", it.name.c_str(), it.id, it.label.c_str()), "append");
    ok(sd_bus_message_open_container(m, 'a', "{ss}"), "open");
    // With braces in the format, append opens and closes the dictionary entry itself.
    for (const auto& [k, v] : it.attrs) ok(sd_bus_message_append(m, "{ss}", k.c_str(), v.c_str()), "append");
    ok(sd_bus_message_close_container(m), "close");
    ok(sd_bus_message_close_container(m), "close");
  }
  ok(sd_bus_message_close_container(m), "close");
  sealAndRewind(m);
  std::vector<Item> out;
  ok(sd_bus_message_enter_container(m, 'a', "(sisa{ss})"), "enter");
  int r;
  while ((r = sd_bus_message_enter_container(m, 'r', "sisa{ss}")) > 0) {
    Item it;
    const char* name;
    const char* label;
    // The id is read straight into the item, while the strings come as pointers into the message
    // and are copied below.
    ok(sd_bus_message_read(m, "sis", &name, &it.id, &label), "read");
    it.name = name;
    it.label = label;
    ok(sd_bus_message_enter_container(m, 'a', "{ss}"), "enter");
    const char* k;
    const char* v;
    // A separate result for the inner loop, so that r keeps the outer loop's state.
    int q;
    while ((q = sd_bus_message_read(m, "{ss}", &k, &v)) > 0) it.attrs.emplace(k, v);
    ok(q, "read");
    // Two containers are left here, first the attribute array and then the struct, before the
    // outer loop can enter the next item.
    ok(sd_bus_message_exit_container(m), "exit");
    ok(sd_bus_message_exit_container(m), "exit");
    out.push_back(std::move(it));
  }
  ok(r, "enter");
  ok(sd_bus_message_exit_container(m), "exit");
  return out;
}

std::vector<uint8_t> byteList() {
  Msg msg;
  sd_bus_message* m = methodCall(msg, "SetData");
  const std::vector<uint8_t>& b = bytes();
  // Sizes are in bytes here and in the read below, which for type 'y' equals the element count.
  // The whole block is appended in one call instead of one per element.
  ok(sd_bus_message_append_array(m, 'y', b.data(), b.size()), "append");
  sealAndRewind(m);
  const void* p;
  size_t n;
  // p points into the message rather than to a copy, so the vector is built while msg is still
  // alive.
  ok(sd_bus_message_read_array(m, 'y', &p, &n), "read");
  const uint8_t* u = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(u, u + n);
}

}  // namespace

std::vector<bench::Runner> sdbusRunners() {
  // Same order as the case names, since main() matches runners to cases by index.
  return {makeRunner("sd-bus", sis, enrollStatus()), makeRunner("sd-bus", dict, props()),
          makeRunner("sd-bus", stringList, strings()), makeRunner("sd-bus", itemList, items()),
          makeRunner("sd-bus", byteList, bytes())};
}

}  // namespace marshal
