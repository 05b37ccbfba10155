// Test support: an HTTPS server on 127.0.0.1 (testdata/tls_server.py, on
// Python's http.server and ssl module) with a certificate made for the run
// by openssl. Targets that use it define GW_HTTPCLIENT_TESTDATA.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/utils/tempdir_test.hpp"

namespace foundation::httpclient::testing {

class TLSServer {
 public:
  TLSServer() = default;
  TLSServer(const TLSServer&) = delete;
  TLSServer& operator=(const TLSServer&) = delete;
  ~TLSServer() { Stop(); }

  // Makes the certificate (for 127.0.0.1) and starts the server, whose
  // /to-http/ paths redirect below httpBase. An empty text when it runs,
  // else why not.
  std::string Start(const std::string& httpBase) {
    const std::string dir = utils::testing::makeTempDir("tls-server");
    caFile_ = dir + "/cert.pem";
    const std::string key = dir + "/key.pem";
    const std::string cmd =
        "/usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        key + " -out " + caFile_ + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return "openssl could not make a certificate";

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
    const std::string script = GW_HTTPCLIENT_TESTDATA "/tls_server.py";
    std::vector<std::string> argv = {"/usr/bin/python3", script, caFile_, key, httpBase};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Ends with the test process, even when that one dies.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(out[1], 1);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    if (pid_ < 0) {
      ::close(out[0]);
      return "fork failed";
    }
    FILE* f = ::fdopen(out[0], "r");
    char line[64] = {};
    const bool got = f != nullptr && std::fgets(line, sizeof line, f) != nullptr;
    if (f != nullptr) std::fclose(f);
    port_ = got ? static_cast<uint16_t>(std::atoi(line)) : 0;
    if (port_ == 0) return "python3 could not start " + script;
    return "";
  }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  uint16_t Port() const { return port_; }
  // "https://127.0.0.1:<port>/" followed by path.
  std::string URL(const std::string& path = "") const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }
  // The certificate to trust for it.
  const std::string& CAFile() const { return caFile_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string caFile_;
};

}  // namespace foundation::httpclient::testing
