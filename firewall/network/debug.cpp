// The debug endpoints "debug/network" and "debug/network/state" and the
// network section of the debug report.
#include <time.h>

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "firewall/intel/entity.hpp"
#include "firewall/network/connection.hpp"
#include "firewall/network/internal.hpp"
#include "firewall/network/state/state.hpp"
#include "firewall/profile/layered.hpp"
#include "firewall/resolver/resolver.hpp"
#include "firewall/status/status.hpp"
#include "foundation/api/api.hpp"
#include "foundation/database/controller.hpp"
#include "foundation/database/query/query.hpp"
#include "foundation/structs/json.hpp"

namespace firewall::network {

namespace api = foundation::api;
namespace debug = foundation::utils::debug;
namespace errors = foundation::errors;
namespace query = foundation::database::query;

namespace {

// "15:04:05" of the local time.
std::string clock(int64_t unix) {
  time_t t = static_cast<time_t>(unix);
  struct tm tm {};
  // localtime_r fills the caller's struct, so calls from several threads do not share a result as
  // they would with localtime.
  localtime_r(&t, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Result<std::string> debugInfo(api::Request& ar) {
  debug::Info di(ar.HTTP->QueryValue("style"));
  di.AddVersionInfo();
  di.AddPlatformInfo(ar.HTTP->Ctx);
  status::AddToDebugInfo(di);
  resolver::AddToDebugInfo(di);
  AddNetworkDebugData(di, ar.HTTP->QueryValue("profile"), ar.HTTP->QueryValue("where"));
  di.AddLastReportedModuleError();
  di.AddLastUnexpectedLogs();
  di.AddGoroutineStack();
  return di.Buffer;
}

}  // namespace

// Takes no lock itself: the caller must hold the connection's lock, as buildNetworkDebugInfoData
// does, because verdict, end time and flags are read here.
std::string Connection::debugInfoLine() const {
  std::string addr;
  if (Type == ConnectionType::DNSRequest) {
    // As wide as the address part below with a three-letter protocol: 21 for address, colon and
    // port, 1 blank, 4 for protocol and arrow, 1 blank, and 21 again make 48. The columns after it
    // stay in line.
    addr.assign(48, ' ');
  } else {
    std::string proto = packet::String(IPProtocol);
    proto = Inbound ? "<" + proto : proto + ">";
    // The widths are minimums, so a longer address, such as most IPv6 ones, shifts the rest of its
    // line. Without an Entity the remote side prints as a default IP and port 0.
    addr = fmt::format("{:>15}:{:<5} {} {:>15}:{:<5}", LocalIP.String(),
                       std::to_string(LocalPort), proto,
                       Entity ? Entity->IP.String() : netutils::IP().String(),
                       std::to_string(Entity ? Entity->Port : 0));
  }
  std::string domain;
  // The blank before "to" belongs to the text, so a connection without a domain leaves one evenly
  // padded column of 25.
  if (Entity && !Entity->Domain.empty()) domain = " to " + Entity->Domain;
  std::string flags;
  if (Internal) flags += "I";
  if (Encrypted) flags += "E";
  if (Tunneled) flags += "T";
  if (!activeInspectors_.empty()) flags += "A";
  if (addedToMetrics_) flags += "M";
  // A connection with Ended 0 gets eight blanks, the width of "15:04:05", in place of an end time.
  return fmt::format("{:>14} {}{:<25} {}-{} P#{} [{}] {} - by {} @ {}", Verb(Verdict), addr,
                     domain, clock(Started), Ended == 0 ? std::string(8, ' ') : clock(Ended),
                     ProcessContext.PID, flags, Reason.Msg, Reason.OptionKey,
                     Reason.Profile.empty() ? "global" : Reason.Profile);
}

// Sorts by copies of the keys, each taken under its connection's lock. Comparing the live fields
// would need two locks at a time, and a field that changed during the sort would break the
// ordering std::stable_sort relies on. The caller must not hold any of the connections' locks,
// since they are taken here twice in turn.
std::string buildNetworkDebugInfoData(const std::vector<ConnectionPtr>& debugConns) {
  struct Entry {
    std::string profile, path;
    int64_t pid, started;
    ConnectionPtr conn;
  };
  std::vector<Entry> entries;
  entries.reserve(debugConns.size());
  for (const auto& c : debugConns) {
    c->Lock();
    entries.push_back({c->ProcessContext.Profile, c->ProcessContext.BinaryPath,
                       c->ProcessContext.PID, c->Started, c});
    c->Unlock();
  }
  // Puts connections of one process next to each other, oldest first, which lets the loop below
  // write the process header once per run. Equal keys keep the order they came in.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.profile, a.path, a.pid, a.started) <
           std::tie(b.profile, b.path, b.pid, b.started);
  });
  std::string out;
  int64_t currentPID = -1;
  for (const auto& e : entries) {
    Connection& c = *e.conn;
    c.Lock();
    const auto& pc = c.ProcessContext;
    // A new header starts where the PID differs from the one before: PIDs 7, 7, 9 give headers
    // before the first and third line, with blank lines ahead of the second header.
    if (pc.PID != currentPID) {
      if (currentPID != -1) out += "\n\n\n";
      out += "ProfileName: " + pc.ProfileName;
      out += "\nProfile:     " + pc.Profile;
      out += "\nSource:      " + pc.Source;
      out += "\nProcessName: " + pc.ProcessName;
      out += "\nBinaryPath:  " + pc.BinaryPath;
      out += "\nCmdLine:     " + pc.CmdLine;
      out += "\nPID:         " + std::to_string(pc.PID);
      out += "\n";
      currentPID = pc.PID;
    }
    out += "\n" + c.debugInfoLine();
    c.Unlock();
  }
  return out;
}

void AddNetworkDebugData(debug::Info& di, std::string_view profile, std::string_view where) {
  std::string w(where);
  // The condition may come with or without its keyword: "x > 1" becomes "query network: where x >
  // 1". An empty one adds no condition.
  if (!w.empty() && !w.starts_with("where ")) w = "where " + w;
  auto q = query::ParseQuery("query network: " + w);
  if (!q) {
    di.AddSection("Network: Debug Failed", debug::NoFlags,
                  {fmt::format("Failed to build query: {}", q.error().Message())});
    return;
  }
  auto ctrl = dbController();
  if (!ctrl) {
    di.AddSection("Network: Debug Failed", debug::NoFlags,
                  {"Failed to run query: the database \"network\" is not registered"});
    return;
  }
  auto it = ctrl->Query(*q, true, true);
  if (!it) {
    di.AddSection("Network: Debug Failed", debug::NoFlags,
                  {fmt::format("Failed to run query: {}", it.error().Message())});
    return;
  }
  std::vector<ConnectionPtr> kept;
  int accepted = 0;
  // The worker in StorageInterface::Query gives up when nothing is taken for its time-out, so this
  // loop just filters and collects. The text is built after it.
  while (auto r = (*it)->Next.Receive()) {
    // The query also yields process records, which are not connections and are passed over here.
    auto conn = std::dynamic_pointer_cast<Connection>(*r.item);
    if (!conn) continue;
    conn->Lock();
    bool keep = true;
    if (!profile.empty()) {
      // With a profile filter, a connection must prove its match: one without a process or without
      // a layered profile is left out.
      keep = false;
      auto p = conn->Process();
      if (auto lp = p ? p->Profile() : nullptr) {
        lp->LockForUsage();
        keep = std::find(lp->LayerIDs.begin(), lp->LayerIDs.end(), profile) != lp->LayerIDs.end();
        lp->UnlockForUsage();
      }
    }
    if (keep) {
      kept.push_back(conn);
      // Rerouted connections count as accepted, as they are let through to another destination.
      if (conn->Verdict == VerdictAccept || conn->Verdict == VerdictRerouteToNameserver ||
          conn->Verdict == VerdictRerouteToTunnel) {
        ++accepted;
      }
    }
    // Must come before buildNetworkDebugInfoData, which locks each kept connection again.
    conn->Unlock();
  }
  // Both numbers are taken after the profile filter: 3 accepted among 5 kept gives "3/5", however
  // many the query returned.
  di.AddSection(fmt::format("Network: {}/{} Connections", accepted, kept.size()),
                debug::UseCodeSection | debug::AddContentLineBreaks,
                {buildNetworkDebugInfoData(kept)});
}

Error registerAPIEndpoints() {
  // Endpoints live as long as the process; register them once.
  static std::mutex mu;
  static bool done = false;  // guarded by mu
  // Held over the whole registration, so that two calls at the same time cannot both find done
  // false.
  std::lock_guard l(mu);
  if (done) return {};
  auto* m = module();
  api::Endpoint info;
  info.Path = "debug/network";
  info.Read = api::PermitUser;
  info.BelongsTo = m;
  info.DataFunc = debugInfo;
  info.Name = "Get Network Debug Information";
  info.Description =
      "Returns network debugging information, similar to debug/core, but with connection data.";
  info.Parameters = {
      {"GET", "style", "github",
       "Specify the formatting style. The default is simple markdown formatting."},
      {"GET", "profile", "<Source>/<ID>",
       "Specify a profile source and ID for which network connection should be reported."},
      {"GET", "where", "<query>",
       "Specify a query to limit the connections included in the report. The default is to "
       "include all connections."},
  };
  if (Error err = api::RegisterEndpoint(std::move(info))) return err;

  api::Endpoint st;
  st.Path = "debug/network/state";
  st.Read = api::PermitUser;
  st.BelongsTo = m;
  // Marshals the snapshot itself and hands over finished JSON; a marshalling error becomes the
  // endpoint's error.
  st.StructFunc = [](api::Request&) -> Result<api::StructValue> {
    auto snap = state::GetInfo();
    auto j = foundation::structs::MarshalJSON(*snap);
    if (!j) return errors::Unexpected(j.error());
    return api::StructValue::JSON(std::move(*j));
  };
  st.Name = "Get Network State Table Data";
  st.Description = "Returns the current network state tables from the OS.";
  if (Error err = api::RegisterEndpoint(std::move(st))) return err;
  // Set after both registrations succeeded. An error above leaves it false, and a later call
  // starts again from the first endpoint.
  done = true;
  return {};
}

}  // namespace firewall::network
