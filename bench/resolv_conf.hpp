// A resolv.conf of n nameserver lines (site-local addresses, whose search
// domains apply) and n search lines, in a temporary folder removed at the
// end. Each search line names "d<i>.corp.example.com" followed by `more`.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace bench {

class ResolvConf {
 public:
  explicit ResolvConf(int n, const std::string& more = "") {
    char tmpl[] = "/tmp/resolv_conf_bench_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/resolv.conf";
    std::ofstream out(path_);
    for (int i = 0; i < n; i++) {
      out << "nameserver 10." << (i >> 16 & 255) << "." << (i >> 8 & 255) << "." << (i & 255)
          << "\n";
      out << "search d" << i << ".corp.example.com" << more << "\n";
    }
  }
  ~ResolvConf() {
    std::remove(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  ResolvConf(const ResolvConf&) = delete;
  ResolvConf& operator=(const ResolvConf&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string dir_, path_;
};

}  // namespace bench
