// dbus1-codegen: introspection XML to typed interface declarations, server stubs and
// client proxies (emit.h lists the files).
//
//   dbus1-codegen --client|--server [--namespace NS] [--skip-standard] --output DIR FILE.xml...
//
// Both --client and --server may be given. --skip-standard leaves out the standard
// interfaces the library serves itself (a file that is an object's whole Introspect
// answer lists them beside its own). Exit status 0, or 1 with a line on standard
// error saying what is wrong (a file, a name, a clash between two generated names).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "emit.h"
#include "model.h"
#include "names.h"
#include "plan.h"

namespace {

constexpr char kUsage[] =
    "usage: dbus1-codegen --client|--server [--namespace NS] [--skip-standard] --output DIR FILE.xml...\n";

int fail(const std::string& text) {
  fmt::print(stderr, "dbus1-codegen: {}\n", text);
  return 1;
}

bool validNamespace(const std::string& ns) {
  size_t start = 0;
  for (;;) {
    size_t end = ns.find("::", start);
    std::string part = ns.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || codegen::Identifier(part) != part) return false;
    if (end == std::string::npos) return true;
    start = end + 2;
  }
}

bool writeFile(const std::filesystem::path& path, const std::string& text, std::string& err) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) err = fmt::format("cannot write {}", path.string());
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  bool client = false, server = false, skipStandard = false;
  std::string outDir, ns;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--client") {
      client = true;
    } else if (a == "--server") {
      server = true;
    } else if (a == "--skip-standard") {
      skipStandard = true;
    } else if ((a == "--output" || a == "--namespace") && i + 1 < argc) {
      (a == "--output" ? outDir : ns) = argv[++i];
    } else if (a == "--help" || a == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      fmt::print(stderr, "{}", kUsage);
      return fail(fmt::format("unknown option \"{}\"", a));
    } else {
      inputs.push_back(a);
    }
  }
  if ((!client && !server) || outDir.empty() || inputs.empty()) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }
  if (!ns.empty() && !validNamespace(ns)) return fail(fmt::format("\"{}\" is not a C++ namespace name", ns));

  std::vector<codegen::File> files;
  for (const auto& path : inputs) {
    auto [f, err] = codegen::ReadFile(path);
    if (!err.empty()) return fail(err);
    if (skipStandard)
      std::erase_if(f.interfaces, [](const codegen::Interface& i) { return codegen::IsStandardInterface(i.name); });
    files.push_back(std::move(f));
  }
  auto [plans, err] = codegen::Plan(files, ns);
  if (!err.empty()) return fail(err);

  std::error_code ec;
  std::filesystem::create_directories(outDir, ec);
  if (ec) return fail(fmt::format("cannot make {}: {}", outDir, ec.message()));
  std::filesystem::path dir(outDir);
  std::string werr;
  for (const auto& p : plans) {
    bool ok = writeFile(dir / (p.stem + ".h"), codegen::DeclHeader(p), werr);
    if (ok && server) ok = writeFile(dir / (p.stem + "_server.h"), codegen::ServerHeader(p), werr);
    if (ok && client)
      ok = writeFile(dir / (p.stem + "_proxy.h"), codegen::ProxyHeader(p), werr) &&
           writeFile(dir / (p.stem + "_proxy.cpp"), codegen::ProxySource(p), werr);
    if (!ok) return fail(werr);
  }
  return 0;
}
