// The IP value type against the bare C calls it wraps, in one run: parsing
// (IP::Parse against inet_pton into a buffer), text form (IP::String against
// inet_ntop), plus the scope and domain checks every lookup makes.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "firewall/network/netutils/netutils.hpp"

namespace netutils = firewall::network::netutils;

namespace {

// Any v other than 4 selects the IPv6 list. Both lists are function-local statics, so the returned
// reference stays valid for the whole run.
const std::vector<std::string>& texts(int v) {
  static const std::vector<std::string> v4 = {"192.168.1.1", "10.0.0.53", "8.8.8.8", "100.64.12.7"};
  static const std::vector<std::string> v6 = {"2001:db8::1", "fe80::1234:5678:9abc:def0", "::1",
                                              "2a00:1450:4001:82a::200e"};
  return v == 4 ? v4 : v6;
}

void BM_Parse(benchmark::State& state) {
  const auto& in = texts(static_cast<int>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    // The index wraps round the four inputs: i = 5 reads in[1]. The same inputs in the same order
    // feed the inet_pton loop.
    auto ip = netutils::IP::Parse(in[i++ % in.size()]);
    benchmark::DoNotOptimize(ip);
  }
}

void BM_inet_pton(benchmark::State& state) {
  const auto& in = texts(static_cast<int>(state.range(0)));
  // The family must match the list that texts picks, since inet_pton returns 0 for text of the
  // other family.
  int af = state.range(0) == 4 ? AF_INET : AF_INET6;
  unsigned char buf[16];
  size_t i = 0;
  for (auto _ : state) {
    int r = inet_pton(af, in[i++ % in.size()].c_str(), buf);
    benchmark::DoNotOptimize(r);
    // Marks the written bytes as used too; r alone would not show that the address itself is
    // needed.
    benchmark::DoNotOptimize(buf);
  }
}

void BM_String(benchmark::State& state) {
  std::vector<netutils::IP> ips;
  // Parsing happens before the timed loop, so only String is measured. The dereference relies on
  // every listed text being a valid address.
  for (const auto& t : texts(static_cast<int>(state.range(0))))
    ips.push_back(*netutils::IP::Parse(t));
  size_t i = 0;
  for (auto _ : state) {
    std::string s = ips[i++ % ips.size()].String();
    benchmark::DoNotOptimize(s);
  }
}

void BM_inet_ntop(benchmark::State& state) {
  int af = state.range(0) == 4 ? AF_INET : AF_INET6;
  std::vector<std::array<unsigned char, 16>> raw;
  for (const auto& t : texts(static_cast<int>(state.range(0)))) {
    // Sized for IPv6; an IPv4 address fills only the first 4 bytes and the rest stay zero.
    std::array<unsigned char, 16> b{};
    inet_pton(af, t.c_str(), b.data());
    raw.push_back(b);
  }
  size_t i = 0;
  for (auto _ : state) {
    char buf[INET6_ADDRSTRLEN];
    const char* r = inet_ntop(af, raw[i++ % raw.size()].data(), buf, sizeof buf);
    // Builds an owning string from buf, so this side also pays for the std::string that String
    // returns.
    std::string s(r);
    benchmark::DoNotOptimize(s);
  }
}

void BM_GetIPScope(benchmark::State& state) {
  std::vector<netutils::IP> ips;
  // Mixes both families in one run: indexes 0 to 3 are IPv4, 4 to 7 IPv6.
  for (int v : {4, 6}) {
    for (const auto& t : texts(v)) ips.push_back(*netutils::IP::Parse(t));
  }
  size_t i = 0;
  for (auto _ : state) {
    auto s = netutils::GetIPScope(ips[i++ % ips.size()]);
    benchmark::DoNotOptimize(s);
  }
}

void BM_IsValidFqdn(benchmark::State& state) {
  const std::vector<std::string> names = {"www.example.com.", "xn--bcher-kva.example.",
                                          "My Printer._ipp._tcp.local.", "Bad.Example."};
  size_t i = 0;
  for (auto _ : state) {
    bool ok = netutils::IsValidFqdn(names[i++ % names.size()]);
    benchmark::DoNotOptimize(ok);
  }
}

}  // namespace

// The Arg value arrives as state.range(0) and picks the address family.
BENCHMARK(BM_Parse)->Arg(4)->Arg(6);
BENCHMARK(BM_inet_pton)->Arg(4)->Arg(6);
BENCHMARK(BM_String)->Arg(4)->Arg(6);
BENCHMARK(BM_inet_ntop)->Arg(4)->Arg(6);
BENCHMARK(BM_GetIPScope);
BENCHMARK(BM_IsValidFqdn);
