/*
 * Implements the links between hubs on top of Conn and TCPListener. Launch gathers candidate
 * transports and addresses, and tries them in turn through the builder registered for each
 * protocol; the resulting ship loads and unloads bytes over its connection. In the other
 * direction, a pier's Docking loop takes ships from dockShip_ and passes them to a queue.
 * Builders, the virtual network configuration and masking are process-wide, and each has its own
 * lock, held only to copy or replace a value.
 */
#include "privnet/ships/ships.hpp"

#include <openssl/evp.h>

#include <map>

#include <fmt/format.h>

#include "foundation/log/log.hpp"
#include "foundation/utils/base58.hpp"

namespace privnet::ships {

namespace errors = foundation::errors;
namespace cc = foundation::concurrency;
namespace log = foundation::log;

namespace {

// Process-wide state, leaked so that detached threads may use it at exit.
struct Registry {
  std::mutex registryLock;
  // The transparent comparator lets GetBuilder search with a string_view without building a
  // string.
  std::map<std::string, Builder, std::less<>> builders;

  std::mutex virtNetLock;
  std::shared_ptr<const hub::VirtualNetworkConfig> virtNet;

  std::atomic<bool> maskingActive{false};
  std::mutex maskingLock;
  std::vector<uint8_t> maskingBytes;
};

Registry& reg() {
  static auto* r = new Registry();
  return *r;
}

std::string hubString(const std::shared_ptr<hub::Hub>& h) { return h->String(); }

Result<std::shared_ptr<Ship>> connectTo(const Context& ctx, const std::shared_ptr<hub::Hub>& h,
                                        const hub::Transport& t, const IP& ip) {
  auto b = GetBuilder(t.Protocol);
  if (!b || !b->LaunchShip) {
    return errors::Unexpected(errors::Errorf("protocol {} not supported", t.Protocol));
  }
  // The builder is a copy, so this possibly long dial runs without the registry lock, and
  // replacing the builder meanwhile does not disturb it.
  auto ship = b->LaunchShip(ctx, t, ip);
  if (!ship) {
    return errors::Unexpected(errors::Wrapf(ship.error(), "failed to connect to {} using {} ({})",
                                                hubString(h), t.String(), ip.String()));
  }
  return ship;
}

}  // namespace

const Error& ErrSunk() {
  static const Error e = errors::Sentinel("ship sunk");
  return e;
}

void Register(const std::string& protocol, Builder builder) {
  std::lock_guard g(reg().registryLock);
  reg().builders[protocol] = std::move(builder);
}

std::optional<Builder> GetBuilder(std::string_view protocol) {
  std::lock_guard g(reg().registryLock);
  auto it = reg().builders.find(protocol);
  if (it == reg().builders.end()) return std::nullopt;
  return it->second;
}

void InitComponent() {
  static std::once_flag once;
  // Runs once per process, so a later call does not overwrite a "tcp" builder that was replaced
  // through Register in between.
  std::call_once(once, [] {
    Register("tcp", Builder{.LaunchShip = launchTCPShip, .EstablishPier = establishTCPPier});
  });
}

std::shared_ptr<const hub::VirtualNetworkConfig> GetVirtualNetworkConfig() {
  std::lock_guard g(reg().virtNetLock);
  // The copied pointer keeps this configuration alive for the caller even if another one is
  // installed meanwhile.
  return reg().virtNet;
}

void SetVirtualNetworkConfig(std::shared_ptr<const hub::VirtualNetworkConfig> cfg) {
  std::lock_guard g(reg().virtNetLock);
  reg().virtNet = std::move(cfg);
}

void SetMasking(bool active, std::vector<uint8_t> maskingBytes) {
  {
    std::lock_guard g(reg().maskingLock);
    reg().maskingBytes = std::move(maskingBytes);
  }
  // Stored after the bytes, so that a thread which sees masking switched on also finds the new
  // bytes.
  reg().maskingActive.store(active);
}

// With both a transport and an IP given, the hub's announcement is not needed and may be missing.
// Otherwise it supplies whichever part was left out.
Result<std::shared_ptr<Ship>> Launch(const Context& ctx, const std::shared_ptr<hub::Hub>& h,
                                     const hub::Transport* transport, const IP& ip) {
  std::shared_ptr<const hub::Announcement> info = h->GetInfo();

  std::vector<hub::Transport> transports;
  if (transport != nullptr) {
    transports.push_back(*transport);
  } else {
    if (!info) return errors::Unexpected(hub::ErrMissingInfo());
    for (const std::string& def : info->Transports) {
      auto t = hub::ParseTransport(def);
      if (!t) {
        log::Warningf("wyr/ships: failed to parse transport definition {} of {}: {}", def,
                      hubString(h), t.error().Message());
        // One unreadable definition does not spoil the rest; the launch fails only if none is
        // left.
        continue;
      }
      transports.push_back(std::move(*t));
    }
    if (transports.empty()) return errors::Unexpected(hub::ErrMissingTransports());
  }

  std::vector<IP> ips;
  if (!ip.Empty()) {
    ips.push_back(ip);
  } else {
    if (!info) return errors::Unexpected(hub::ErrMissingInfo());
    bool verified = false;
    std::string id;
    {
      // Both fields are copied under the hub's lock, which is released before the lookup and the
      // dialing.
      std::lock_guard g(*h);
      verified = h->VerifiedIPs;
      id = h->ID;
    }
    bool forced = false;
    // The mapping is used only for hubs whose IPs are verified. With a mapped address V and
    // announced addresses A4 and A6, the order is V, A4, A6; if the configuration forces the
    // virtual network, V is the only candidate and no announced address is tried.
    if (verified) {
      if (auto vn = GetVirtualNetworkConfig()) {
        if (auto it = vn->Mapping.find(id); it != vn->Mapping.end() && !it->second.Empty()) {
          ips.push_back(it->second);
          forced = vn->Force;
          if (forced) {
            log::Infof("wyr/ships: forcing virtual network address {} for {}", it->second.String(),
                       hubString(h));
          } else {
            log::Infof("wyr/ships: using virtual network address {} for {}", it->second.String(),
                       hubString(h));
          }
        }
      }
    }
    if (!forced) {
      if (!info->IPv4.Empty()) ips.push_back(info->IPv4);
      if (!info->IPv6.Empty()) ips.push_back(info->IPv6);
    }
    if (ips.empty()) return errors::Unexpected(hub::ErrMissingIPs());
  }

  // Tries one after another, each address with all transports before the next address: A/t1, A/t2,
  // B/t1, B/t2. Neither list is empty here, so reaching the end means that at least one attempt
  // failed and its error was kept.
  Error first;
  for (const IP& a : ips) {
    for (const hub::Transport& t : transports) {
      auto ship = connectTo(ctx, h, t, a);
      if (ship) return ship;
      if (!first) first = ship.error();
    }
  }
  return errors::Unexpected(first);
}

// ShipBase

namespace {
std::atomic<int64_t> loadTimeoutNs{0};
}  // namespace

foundation::concurrency::Duration LoadTimeout() {
  int64_t ns = loadTimeoutNs.load();
  // Zero is the unset state, so the default applies until a positive value is stored.
  if (ns <= 0) return kDefaultLoadTimeout;
  return std::chrono::nanoseconds(ns);
}

void SetLoadTimeout(foundation::concurrency::Duration d) {
  loadTimeoutNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// The deadline is fixed once for the whole load, so a peer that accepts a few bytes at a time
// cannot extend it. If writes take 4096, 4096 and 1808 bytes of 10000, the loop ends after the
// third. On an error, part of the data may already have been sent, and the ship is not sunk here.
Error ShipBase::Load(std::span<const uint8_t> data) {
  if (data.empty()) {
    Sink();
    return {};
  }
  const auto deadline = foundation::concurrency::detail::DeadlineAfter(LoadTimeout());
  size_t done = 0;
  while (done < data.size()) {
    auto n = conn_->Write(data.subspan(done), deadline);
    if (!n) return n.error();
    // Without this check a write that makes no progress would repeat endlessly.
    if (*n == 0) return errors::New("loaded 0 bytes");
    done += *n;
    if (done < data.size()) {
      log::Debugf("wyr/ships: {} only loaded {}/{} bytes", String(), done, data.size());
    }
  }
  return {};
}

// Never mixes the two sources in one call: with 10 initial bytes and a 4-byte buffer, calls return
// 4, 4 and 2, and only the next one reads from the connection. Initial bytes are still delivered
// after Sink.
Result<size_t> ShipBase::UnloadTo(std::span<uint8_t> buf) {
  if (!initial_.empty()) {
    size_t n = std::min(buf.size(), initial_.size());
    std::copy_n(initial_.begin(), n, buf.begin());
    initial_.erase(initial_.begin(), initial_.begin() + static_cast<std::ptrdiff_t>(n));
    if (initial_.empty()) initial_.shrink_to_fit();
    return n;
  }
  return conn_->Read(buf);
}

void ShipBase::Sink() {
  if (sinking_.exchange(true)) return;
  conn_->Close();
}

std::string ShipBase::String() const {
  if (mine_) return fmt::format("<Ship to {} using {}>", MaskAddress(RemoteAddr()), transport_.String());
  return fmt::format("<Ship from {} using {}>", MaskAddress(RemoteAddr()), transport_.String());
}

// Hashes the masking bytes followed by the value and keeps 8 Base58 characters. The same value
// therefore gets the same mask until the masking bytes change, and log lines about one peer can be
// matched. The bytes are copied so that hashing runs outside the lock.
std::string ShipBase::Mask(std::span<const uint8_t> value) const {
  std::vector<uint8_t> input;
  {
    std::lock_guard g(reg().maskingLock);
    input = reg().maskingBytes;
  }
  input.insert(input.end(), value.begin(), value.end());
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
  std::string enc = foundation::utils::Base58Encode(std::span<const uint8_t>(digest, len));
  return "masked:" + enc.substr(0, 8);
}

std::string ShipBase::MaskIP(const IP& ip) const {
  if (!reg().maskingActive.load() || Public()) return ip.String();
  // An IPv4 address masks alike in its 4-byte and its mapped form.
  if (ip.Is4()) return Mask(ip.To4().Bytes());
  return Mask(ip.Bytes());
}

std::string ShipBase::MaskAddress(const NetAddr& addr) const {
  if (!reg().maskingActive.load() || Public()) return addr.String();
  if (addr.Network == "tcp" || addr.Network == "udp") return MaskIP(addr.ip);
  std::string text = addr.String();
  return Mask(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void ShipBase::calculateLoadSize(const IP* ip, const NetAddr* addr,
                                 std::initializer_list<int> headers) {
  // Starts afresh on each call, so repeated calls do not subtract twice. With a 60-byte header,
  // IPv4 gives 1460 - 20 - 60 = 1380 and IPv6 gives 1360; with no known IP only the listed headers
  // are taken off, leaving 1400. The buffer size is raised to match but never lowered.
  loadSize_ = BaseMTU;
  IP known;
  if (ip != nullptr && !ip->Empty()) {
    known = *ip;
  } else if (addr != nullptr && addr->HasIP()) {
    known = addr->ip;
  }
  if (!known.Empty()) {
    loadSize_ -= known.Is4() ? IPv4HeaderMTUSize : IPv6HeaderMTUSize;
  }
  for (int h : headers) loadSize_ -= h;
  if (bufSize_ < loadSize_) bufSize_ = loadSize_;
}

// Sizes already set, for instance by calculateLoadSize, are kept. Both flags are reset, so this
// belongs before the ship is in use: an earlier MarkPublic or Sink would be forgotten.
void ShipBase::initBase() {
  sinking_.store(false);
  public_.store(false);
  if (loadSize_ == 0) loadSize_ = defaultLoadSize;
  if (bufSize_ == 0) bufSize_ = loadSize_;
}

// PierBase

void PierBase::Abolish() {
  // Setting the flag before closing the listener tells Docking that the failure it is about to see
  // was wanted.
  if (abolishing_.exchange(true)) return;
  listener_->Close();
}

std::string PierBase::String() const { return fmt::format("<Pier {}>", transport_.String()); }

Error PierBase::Docking(const Context& ctx) {
  // No thread waits for the context: its end abolishes the pier from a
  // callback, which wakes the blocked accept.
  std::shared_ptr<PierBase> self = shared_from_this();
  cc::AfterFuncHandle onEnd = cc::AfterFunc(ctx, [self] { self->Abolish(); });
  for (;;) {
    auto ship = dockShip_();
    if (!ship) {
      // Only an unexpected failure is reported. The exchange also claims the shutdown, so a
      // simultaneous Abolish does nothing and the listener is closed here. The result of TrySend
      // is ignored, so the pier ends whether or not the request was queued.
      if (!abolishing_.exchange(true)) {
        dockingRequests_.TrySend(DockingRequest{.Pier = self, .Ship = nullptr, .Err = ship.error()});
        listener_->Close();
      }
      break;
    }
    Error sent = dockingRequests_.Send(ctx, DockingRequest{.Pier = self, .Ship = *ship, .Err = {}});
    // The ship was not handed over, so nobody else would sink it.
    if (sent) {
      (*ship)->Sink();
      break;
    }
  }
  onEnd.Stop();
  Abolish();
  // Requests still queued hold the pier: let go of the queue, or a queue
  // nobody reads any more and the pier would keep each other alive.
  dockingRequests_ = DockingRequests();
  return {};
}

}  // namespace privnet::ships
