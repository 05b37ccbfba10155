// The self-tests' outbound HTTPS request.
#pragma once

#include <string>

namespace firewall::cmds::test_plugin {

// HTTPSGet fetches url with libcurl and drops the answer; failures are
// ignored. The standard proxy variables (https_proxy, no_proxy) apply. A
// request gives up after a while so that its thread ends.
void HTTPSGet(const std::string& url);

// InitHTTPS initialises libcurl, once; HTTPSGet calls it. libcurl's global
// initialisation is thread-safe (its "threadsafe" feature), so the plugin
// leaves it, and the loading of libcurl, until the tests are launched.
void InitHTTPS();

}  // namespace firewall::cmds::test_plugin
