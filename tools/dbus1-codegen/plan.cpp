/*
 * Chooses the C++ names for the generated code and stops at the first clash. Plan walks the files
 * in order, gives each a stem and a namespace, and hands each interface to Planner, which escapes
 * the member names and checks them in one Scope per generated class. The names of those classes
 * are then checked in a Scope shared by all files of the same namespace. The plans keep pointers
 * into the caller's files, which must outlive them.
 */
#include "plan.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "names.h"

namespace codegen {

namespace {

// Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is the base.
// The suffix goes only at the very end: "d/a.xml" gives "a", "a.xml.bak" stays whole.
std::string stemOf(const std::string& path) {
  std::string base = path.substr(path.find_last_of('/') + 1);
  if (auto dot = base.rfind(".xml"); dot != std::string::npos && dot + 4 == base.size()) base.resize(dot);
  return base;
}

// "com.example.Foo" gives "Foo"; a name without a dot comes back whole by the same wrap to 0.
std::string lastPart(const std::string& name) { return name.substr(name.rfind('.') + 1); }

// Parameter names of one function: escaped, unique, never "deadline" (the proxy's own).
bool params(const std::vector<Arg>& args, const std::string& where, std::vector<std::string>& out, std::string& err) {
  Scope scope(where);
  for (const Arg& a : args) {
    std::string id = Escape(a.name, {"deadline"});
    if (!scope.Add(id, "argument " + a.name)) {
      err = scope.Error();
      return false;
    }
    out.push_back(id);
  }
  return true;
}

struct Planner {
  // The first failure's text, which Plan returns; one Planner serves the whole run.
  std::string err;

  bool add(Scope& s, const std::string& id, const std::string& origin) {
    if (s.Add(id, origin)) return true;
    if (err.empty()) err = s.Error();
    return false;
  }

  // Fills p for one interface. On false, err is set and p is only partly filled, so the caller
  // must drop it.
  bool plan(const Interface& i, const std::string& ns, InterfacePlan& p) {
    p.iface = &i;
    std::string base = Escape(lastPart(i.name));
    p.cls = base;
    p.decl = base + "Iface";
    p.proxy = base + "Proxy";
    p.emitter = base + "Signals";
    std::string q = ns.empty() ? "" : ns + "::";
    // One scope per generated class: a method and a signal of the same name clash in the
    // declaration, which holds both, but not between the proxy and the emitter.
    Scope cls("class " + q + p.cls), decl("struct " + q + p.decl), proxy("class " + q + p.proxy),
        emitter("class " + q + p.emitter);
    // Names each class already uses, its own included, since a C++ member function cannot be named
    // after its class.
    const std::set<std::string> clsTaken{p.cls};
    const std::set<std::string> declTaken{p.decl, "Name", "Type", "Members", "Declare", "method", "signal",
                                          "property", "writeOnly", "error", "members"};
    const std::set<std::string> proxyTaken{p.proxy, "Typed", "proxy_"};
    const std::set<std::string> emitterTaken{p.emitter, "server_"};

    for (const Method& m : i.methods) {
      MethodNames n;
      std::string origin = "method " + m.name;
      n.fn = Escape(m.name, clsTaken);
      n.call = Escape(m.name, proxyTaken);
      // The proxy scope also holds these, so a method Get (Get, GetAsync) clashes with another
      // method called GetAsync.
      n.async = Escape(m.name + "Async", proxyTaken);
      n.decl = Escape(m.name, declTaken);
      if (!add(cls, n.fn, origin) || !add(decl, n.decl, origin) || !add(proxy, n.call, origin) ||
          !add(proxy, n.async, origin + " (asynchronous)"))
        return false;
      if (!params(m.in, i.name + "." + m.name, n.in, err)) return false;
      std::vector<std::string> outs;  // named in the declaration only, but still unique
      if (!params(m.out, i.name + "." + m.name + " (results)", outs, err)) return false;
      p.methods.push_back(std::move(n));
    }
    for (const Signal& s : i.signals) {
      SignalNames n;
      std::string origin = "signal " + s.name;
      n.decl = Escape(s.name, declTaken);
      n.subscribe = Escape("Subscribe" + s.name, proxyTaken);
      n.emit = Escape(s.name, emitterTaken);
      if (!add(decl, n.decl, origin) || !add(proxy, n.subscribe, origin) || !add(emitter, n.emit, origin)) return false;
      if (!params(s.args, i.name + "." + s.name, n.args, err)) return false;
      p.signals.push_back(std::move(n));
    }
    for (const Property& pr : i.properties) {
      PropertyNames n;
      std::string origin = "property " + pr.name;
      n.decl = Escape(pr.name, declTaken);
      if (!add(decl, n.decl, origin)) return false;
      // Getter and setter are one name, overloaded: P() and P(value), in the class and the
      // proxy alike (a method SetP and a property P do not meet).
      std::string accessor = Escape(pr.name, clsTaken);
      std::string proxyAccessor = Escape(pr.name, proxyTaken);
      // Added once for getter and setter together; a second Add of the shared name would count as
      // a clash.
      if (!add(cls, accessor, origin) || !add(proxy, proxyAccessor, origin)) return false;
      if (pr.access != Access::Write) {
        n.get = accessor;
        n.proxyGet = proxyAccessor;
      }
      if (pr.access != Access::Read) {
        n.set = accessor;
        n.proxySet = proxyAccessor;
      }
      // With other rules both names stay empty, and nothing is reserved in the proxy or the
      // emitter.
      if (pr.emits == Emits::True || pr.emits == Emits::Invalidates) {
        n.proxyWatch = Escape("Watch" + pr.name, proxyTaken);
        n.changed = Escape(pr.name + "Changed", emitterTaken);
        if (!add(proxy, n.proxyWatch, "the watch of " + origin) || !add(emitter, n.changed, "the change of " + origin))
          return false;
      }
      p.properties.push_back(std::move(n));
    }
    return true;
  }
};

}  // namespace

std::pair<std::vector<FilePlan>, std::string> Plan(const std::vector<File>& files, const std::string& ns) {
  Planner planner;
  std::vector<FilePlan> out;
  std::map<std::string, Scope> namespaces;  // the classes each namespace declares
  Scope stems("the output directory");
  for (const File& f : files) {
    FilePlan fp;
    fp.file = &f;
    fp.stem = Identifier(stemOf(f.path));
    // Output files are named by stem alone, so a/x.xml and b/x.xml cannot be in one run.
    if (!stems.Add(fp.stem, f.path)) return {{}, stems.Error()};
    fp.ns = ns.empty() ? fp.stem : ns;
    // try_emplace keeps a scope that an earlier file made, so clashes between files of one
    // namespace are found.
    auto& scope = namespaces.try_emplace(fp.ns, "namespace " + fp.ns).first->second;
    for (const Interface& i : f.interfaces) {
      InterfacePlan ip;
      if (!planner.plan(i, fp.ns, ip)) return {{}, planner.err};
      std::string origin = "interface " + i.name;
      // Two interfaces ending in the same part, such as a.Foo and b.Foo, clash here when they
      // share a namespace.
      for (const std::string* c : {&ip.cls, &ip.decl, &ip.proxy, &ip.emitter})
        if (!scope.Add(*c, origin)) return {{}, scope.Error()};
      fp.interfaces.push_back(std::move(ip));
    }
    out.push_back(std::move(fp));
  }
  return {std::move(out), {}};
}

}  // namespace codegen
