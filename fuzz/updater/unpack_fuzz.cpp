// Unpacking of stored files: the input is taken as a zip archive of a
// resource and as a GZIP-compressed file, and both are unpacked with a small
// cap. Whatever the bytes, nothing is written outside the unpacking's target,
// the temporary directory is left empty, a failure leaves no target, no
// unpacked file carries set-user-ID, set-group-ID or world-writable bits, and
// no more than the cap is written.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/updater/fs.hpp"
#include "foundation/updater/registry.hpp"
#include "foundation/updater/unpack.hpp"
#include "foundation/utils/dirs.hpp"

namespace fs = std::filesystem;
namespace updater = foundation::updater;
namespace utils = foundation::utils;

namespace {

constexpr uint64_t kCap = 64 * 1024;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Env {
  std::string base;     // the temporary folder
  std::string storage;  // a few levels below it, so that climbing lands inside
  std::unique_ptr<utils::DirStructure> root;
  updater::ResourceRegistry reg;
};

void removeBase();

Env& env() {
  static Env* e = [] {
    auto* e = new Env;
    std::string tmpl = fs::temp_directory_path().string() + "/unpack_fuzz_XXXXXX";
    check(::mkdtemp(tmpl.data()) != nullptr);
    e->base = tmpl;
    e->storage = e->base + "/l1/l2/l3/l4/l5/l6/updates";
    e->root = utils::NewDirStructure(e->storage, 0755);
    e->reg.MaxUnpackSize = kCap;
    fs::create_directories(e->storage + "/all");
    check(!e->reg.Initialize(e->root.get()));
    std::atexit(removeBase);
    return e;
  }();
  return *e;
}

void removeBase() {
  std::error_code ec;
  fs::remove_all(env().base, ec);
}

void write(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Every path below the temporary folder is one of the expected ones or lies
// in target; the files in target are capped and carry no dangerous bits.
void checkTree(const Env& e, const std::string& target) {
  const std::string expected[] = {
      e.base + "/l1",
      e.base + "/l1/l2",
      e.base + "/l1/l2/l3",
      e.base + "/l1/l2/l3/l4",
      e.base + "/l1/l2/l3/l4/l5",
      e.base + "/l1/l2/l3/l4/l5/l6",
      e.storage,
      e.storage + "/tmp",
      e.storage + "/all",
      e.storage + "/all/a_v1-0-0.zip",
      e.storage + "/all/g_v1-0-0.bin.gz",
  };
  uint64_t total = 0;
  for (auto it = fs::recursive_directory_iterator(e.base); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string p = it->path().string();
    if (!target.empty() && updater::PathWithin(target, p)) {
      struct stat st {};
      check(::lstat(p.c_str(), &st) == 0);
      check(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode));
      check((st.st_mode & (S_ISUID | S_ISGID | S_IWOTH)) == 0);
      if (S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
      continue;
    }
    bool known = false;
    for (const auto& x : expected) known = known || p == x;
    check(known);
  }
  check(total <= kCap);
  check(fs::is_empty(e.storage + "/tmp"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Env& e = env();

  // As a zip archive of a resource.
  const std::string unpackedDir = e.storage + "/all/a_v1-0-0";
  write(e.storage + "/all/a_v1-0-0.zip", data, size);
  e.reg.ResetResources();
  check(!e.reg.AddResource("all/a.zip", "1.0.0", true, true, false));
  e.reg.SelectVersions();
  foundation::Error zipErr = e.reg.getResource("all/a.zip")->UnpackArchive();
  if (zipErr) check(!fs::exists(unpackedDir));
  checkTree(e, unpackedDir);
  fs::remove_all(unpackedDir);

  // As a GZIP-compressed file.
  const std::string gzTarget = e.storage + "/all/g_v1-0-0.bin";
  write(e.storage + "/all/g_v1-0-0.bin.gz", data, size);
  check(!e.reg.AddResource("all/g.bin.gz", "1.0.0", true, true, false));
  auto f = e.reg.getResource("all/g.bin.gz")->GetFile();
  check(f.has_value());
  auto unpacked = f->Unpack(".gz", updater::UnpackGZIP);
  if (unpacked) {
    check(*unpacked == gzTarget);
  } else {
    check(!fs::exists(gzTarget));
  }
  checkTree(e, gzTarget);
  fs::remove(gzTarget);
  return 0;
}
