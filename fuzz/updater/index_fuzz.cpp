// The index-file loader: a stored index is read, parsed and applied to a
// registry. Whatever identifier it gets accepted must stay inside the
// storage: every stored version's path, and its link path, lie below their
// roots, and the identifier passes the identifier check. Dropping unused
// resources keeps every one the index names, and once the index is off the
// list (nothing being stored) leaves none.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/concurrency/context.hpp"
#include "foundation/updater/export.hpp"
#include "foundation/updater/filename.hpp"
#include "foundation/updater/fs.hpp"
#include "foundation/updater/registry.hpp"
#include "foundation/utils/dirs.hpp"

namespace updater = foundation::updater;
namespace utils = foundation::utils;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Env {
  std::string base;
  std::unique_ptr<utils::DirStructure> root;
  updater::ResourceRegistry reg;
};

void removeBase();

Env& env() {
  static Env* e = [] {
    auto* e = new Env;
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/index_fuzz_XXXXXX";
    check(::mkdtemp(tmpl.data()) != nullptr);
    e->base = tmpl;
    e->root = utils::NewDirStructure(e->base + "/updates", 0755);
    check(!e->reg.Initialize(e->root.get()));
    e->reg.AddIndex({"all/intel/index.json", false});
    std::filesystem::create_directories(e->base + "/updates/all/intel");
    std::atexit(removeBase);
    return e;
  }();
  return *e;
}

void removeBase() {
  std::error_code ec;
  std::filesystem::remove_all(env().base, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Env& e = env();
  const std::string doc(reinterpret_cast<const char*>(data), size);
  const std::string root = utils::CleanPath(e.root->Path());
  const std::string links = utils::CleanPath(e.base + "/links");

  // The parser alone: every identifier the check accepts maps inside.
  if (auto entries = updater::ParseIndex(doc)) {
    for (const auto& [id, version] : *entries) {
      if (updater::CheckIdentifier(id)) continue;
      check(updater::PathWithin(root, updater::JoinPath(root, id)));
      if (auto v = utils::semver::Parse(version)) {
        check(updater::PathWithin(
            root, updater::JoinPath(root, updater::GetVersionedPath(id, v->String()))));
      }
      (void)updater::IndexAuthorizes("all/intel/index.json", id);
    }
  }

  // The loader over a stored file.
  {
    std::ofstream out(root + "/all/intel/index.json", std::ios::binary | std::ios::trunc);
    out << doc;
  }
  e.reg.ResetResources();
  (void)e.reg.LoadIndexes(foundation::concurrency::Context::Background());
  e.reg.SelectVersions();
  for (const auto& [id, r] : e.reg.Export()) {
    check(!updater::CheckIdentifier(id));
    check(updater::PathWithin(links, updater::JoinPath(links, id)));
    check(updater::JoinPath(links, id) != utils::CleanPath(links));
    for (const auto& v : *r.Versions) {
      std::string versioned = updater::GetVersionedPath(id, v.VersionNumber);
      std::string path = updater::JoinPath(root, versioned);
      check(updater::PathWithin(root, path) && path != utils::CleanPath(root));
      // Cleaning changed nothing: no element of the path climbs or repeats.
      check(path == root + "/" + versioned);
    }
    auto f = e.reg.getResource(id)->GetFile();
    if (f) check(updater::PathWithin(root, f->Path()));
  }

  const size_t loaded = e.reg.Export().size();
  check(e.reg.DropUnusedResources() == 0);
  check(e.reg.Export().size() == loaded);
  e.reg.ResetIndexes();
  check(e.reg.DropUnusedResources() == loaded);
  check(e.reg.Export().empty());
  e.reg.AddIndex({"all/intel/index.json", false});
  return 0;
}
