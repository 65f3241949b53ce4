// GDBus (GLib's gio): GVariant build, g_dbus_message_to_blob,
// g_dbus_message_new_from_blob, GVariant read back.
#include <gio/gio.h>

#include <stdexcept>
#include <string>

#include "marshal/cases.h"

namespace marshal {

namespace {

// Owns one message reference and drops it at the end of the scope, also when an exception passes
// through. A copy would drop the same reference twice, so it is built in place.
struct Unref {
  GDBusMessage* m = nullptr;
  ~Unref() {
    if (m) g_object_unref(m);
  }
};

// Always throws, so callers may use their pointer after the check without an else branch. The
// message text is copied before the GError that holds it is freed.
void fail(GError* e, const char* what) {
  std::string text = std::string("GDBus: ") + what + ": " + (e ? e->message : "?");
  if (e) g_error_free(e);
  throw std::runtime_error(text);
}

GDBusMessage* methodCall(const char* member) {
  GDBusMessage* m = g_dbus_message_new_method_call(kService, kPath, kInterface, member);
  return m;
}

// Serializes the message with the body and parses the bytes into a new message.
GDBusMessage* roundTrip(GDBusMessage* m, GVariant* body) {
  // Takes over the caller's reference, so the outgoing message is freed on return and on a throw.
  // The parsed message goes back as a new reference, which the callers put in an Unref.
  Unref own{m};
  // The body arrives as a floating reference, which the message takes over; callers must not unref
  // it.
  g_dbus_message_set_body(m, body);
  // D-Bus forbids a serial of zero, and there is no connection here to assign one.
  g_dbus_message_set_serial(m, 1);
  GError* e = nullptr;
  gsize n = 0;
  guchar* blob = g_dbus_message_to_blob(m, &n, G_DBUS_CAPABILITY_FLAGS_NONE, &e);
  if (!blob) fail(e, "to_blob");
  GDBusMessage* got = g_dbus_message_new_from_blob(blob, n, G_DBUS_CAPABILITY_FLAGS_NONE, &e);
  g_free(blob);
  if (!got) fail(e, "new_from_blob");
  return got;
}

EnrollStatus sis() {
  const EnrollStatus& s = enrollStatus();
  GDBusMessage* m = g_dbus_message_new_signal(kPath, kInterface, "EnrollStatus");
  Unref got{roundTrip(m, g_variant_new("(sis)", s.id.c_str(), s.code, s.msg.c_str()))};
  const char* id;
  gint32 code;
  const char* text;
  // The & in the format borrows pointers into the body instead of copying. They are valid only
  // while got lives; the returned struct makes its own strings first.
  g_variant_get(g_dbus_message_get_body(got.m), "(&si&s)", &id, &code, &text);
  return EnrollStatus{id, code, text};
}

// Returns a floating reference, which the dictionary builder in dict() takes over.
GVariant* propValue(const Prop& p) {
  return std::visit(
      [](const auto& x) -> GVariant* {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return g_variant_new_string(x.c_str());
        } else if constexpr (std::is_same_v<T, int32_t>) {
          return g_variant_new_int32(x);
        } else if constexpr (std::is_same_v<T, uint32_t>) {
          return g_variant_new_uint32(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return g_variant_new_boolean(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return g_variant_new_double(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return g_variant_new_int64(x);
        } else if constexpr (std::is_same_v<T, ObjPath>) {
          return g_variant_new_object_path(x.path.c_str());
        } else {
          GVariantBuilder b;
          g_variant_builder_init(&b, G_VARIANT_TYPE_STRING_ARRAY);
          for (const std::string& s : x) g_variant_builder_add(&b, "s", s.c_str());
          return g_variant_builder_end(&b);
        }
      },
      p);
}

// The first type character is enough to choose, because "as" is the only array type that
// propValue() produces.
Prop readProp(GVariant* v) {
  switch (g_variant_get_type_string(v)[0]) {
    case 's': return std::string(g_variant_get_string(v, nullptr));
    case 'o': return ObjPath{g_variant_get_string(v, nullptr)};
    case 'i': return int32_t{g_variant_get_int32(v)};
    case 'u': return uint32_t{g_variant_get_uint32(v)};
    case 'b': return g_variant_get_boolean(v) != 0;
    case 'd': return g_variant_get_double(v);
    case 'x': return int64_t{g_variant_get_int64(v)};
    case 'a': {
      std::vector<std::string> out;
      GVariantIter it;
      g_variant_iter_init(&it, v);
      const char* s;
      while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
      return out;
    }
  }
  throw std::runtime_error("unexpected variant");
}

Props dict() {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [k, p] : props()) g_variant_builder_add(&b, "{sv}", k.c_str(), propValue(p));
  // Passing the builder's address for an array format ends the builder, so no
  // g_variant_builder_end is needed. The outer parentheses are there because a message body must
  // be a tuple with one member per argument.
  Unref got{roundTrip(methodCall("SetProperties"), g_variant_new("(a{sv})", &b))};
  Props out;
  GVariantIter* it;
  g_variant_get(g_dbus_message_get_body(got.m), "(a{sv})", &it);
  const char* k;
  GVariant* v;
  // The key is borrowed from the body, but v is a new reference on each pass and has to be dropped
  // after readProp() has copied its content.
  while (g_variant_iter_next(it, "{&sv}", &k, &v)) {
    out.emplace(k, readProp(v));
    g_variant_unref(v);
  }
  g_variant_iter_free(it);
  return out;
}

std::vector<std::string> stringList() {
  const std::vector<std::string>& in = strings();
  std::vector<const char*> ptrs;
  ptrs.reserve(in.size());
  for (const std::string& s : in) ptrs.push_back(s.c_str());
  // With an explicit length the pointer array needs no terminating null. The strings are copied
  // into the variant, so ptrs can go away afterwards.
  GVariant* arr = g_variant_new_strv(ptrs.data(), static_cast<gssize>(ptrs.size()));
  Unref got{roundTrip(methodCall("SetNames"), g_variant_new_tuple(&arr, 1))};
  GVariant* child = g_variant_get_child_value(g_dbus_message_get_body(got.m), 0);
  gsize n = 0;
  // Only the array of pointers is allocated; the strings still belong to child. The order is
  // therefore copy, g_free, then unref child.
  const gchar** strv = g_variant_get_strv(child, &n);
  std::vector<std::string> out(strv, strv + n);
  g_free(strv);
  g_variant_unref(child);
  return out;
}

std::vector<Item> itemList() {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(sisa{ss})"));
  for (const Item& it : items()) {
    // Each open must be matched by a close, innermost first: the a{ss} closes before the struct
    // around it.
    g_variant_builder_open(&b, G_VARIANT_TYPE("(sisa{ss})"));
    g_variant_builder_add(&b, "s", it.name.c_str());
    g_variant_builder_add(&b, "i", it.id);
    g_variant_builder_add(&b, "s", it.label.c_str());
    g_variant_builder_open(&b, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [k, v] : it.attrs) g_variant_builder_add(&b, "{ss}", k.c_str(), v.c_str());
    g_variant_builder_close(&b);
    g_variant_builder_close(&b);
  }
  Unref got{roundTrip(methodCall("SetItems"), g_variant_new("(a(sisa{ss}))", &b))};
  std::vector<Item> out;
  GVariantIter* outer;
  g_variant_get(g_dbus_message_get_body(got.m), "(a(sisa{ss}))", &outer);
  const char* name;
  gint32 id;
  const char* label;
  GVariantIter* attrs;
  // The a{ss} member comes back as a newly allocated iterator for each item, freed once its
  // entries are read. The name, label and attribute strings are borrowed and copied into the Item.
  while (g_variant_iter_next(outer, "(&si&sa{ss})", &name, &id, &label, &attrs)) {
    Item it{name, id, label, {}};
    const char* k;
    const char* v;
    while (g_variant_iter_next(attrs, "{&s&s}", &k, &v)) it.attrs.emplace(k, v);
    g_variant_iter_free(attrs);
    out.push_back(std::move(it));
  }
  g_variant_iter_free(outer);
  return out;
}

std::vector<uint8_t> byteList() {
  const std::vector<uint8_t>& in = bytes();
  GVariant* arr = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, in.data(), in.size(), 1);
  Unref got{roundTrip(methodCall("SetData"), g_variant_new_tuple(&arr, 1))};
  GVariant* child = g_variant_get_child_value(g_dbus_message_get_body(got.m), 0);
  gsize n = 0;
  // The pointer leads into child's own storage, so the bytes are copied out before child is
  // released. The element size of 1 makes n a byte count.
  const uint8_t* p = static_cast<const uint8_t*>(g_variant_get_fixed_array(child, &n, 1));
  std::vector<uint8_t> out(p, p + n);
  g_variant_unref(child);
  return out;
}

}  // namespace

std::vector<bench::Runner> gdbusRunners() {
  // The order must match the case names, since main() pairs runners with cases by index.
  // makeRunner keeps a reference to the expected value, which is safe to hold because these are
  // statics; calling the functions here also builds the data before any run.
  return {makeRunner("GDBus", sis, enrollStatus()), makeRunner("GDBus", dict, props()),
          makeRunner("GDBus", stringList, strings()), makeRunner("GDBus", itemList, items()),
          makeRunner("GDBus", byteList, bytes())};
}

}  // namespace marshal
