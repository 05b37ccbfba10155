// Test helper: a private temporary directory that must be empty at the end.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace firewall::plugin::process::testdata {

// Makes a fresh directory under /tmp that other users cannot enter, and on destruction unlinks the
// files and sockets in it before rmdir, which needs it empty. If mkdtemp fails, path_ stays empty,
// Entries() gives nothing and the destructor removes nothing.
class PrivateTmpDir {
 public:
  PrivateTmpDir() {
    char tmpl[] = "/tmp/gwpXXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~PrivateTmpDir() {
    for (const auto& e : Entries()) ::unlink((path_ + "/" + e).c_str());
    ::rmdir(path_.c_str());
  }
  const std::string& Path() const { return path_; }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(path_.c_str());
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    return out;
  }

 private:
  std::string path_;
};

}  // namespace firewall::plugin::process::testdata
