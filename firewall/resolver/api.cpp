// The API endpoints "dns/clear", "dns/resolvers" and "dns/cache/{query}",
// and the resolvers' section of the debug report.
#include <fmt/format.h>

#include "firewall/resolver/internal.hpp"
#include "firewall/resolver/resolver.hpp"
#include "foundation/api/api.hpp"
#include "foundation/log/log.hpp"
#include "foundation/structs/json.hpp"
#include "foundation/utils/debug/debug.hpp"

namespace firewall::resolver {

namespace api = foundation::api;
namespace errors = foundation::errors;
namespace structs = foundation::structs;
namespace log = foundation::log;

namespace {

// One entry of "dns/resolvers".
struct exportedResolver {
  // Left empty, as is Path, when the caller may not see the configured URLs.
  std::string ConfigURL;
  ResolverInfoPtr Info;
  std::string ServerAddress;
  std::string UpstreamBlockDetection;
  std::vector<std::string> Search;
  bool SearchOnly = false;
  std::string Path;
  // Also false for a resolver that has no connection object.
  bool Failing = false;

  // The strings are the keys in the endpoint's JSON output, so changing one changes what API
  // clients receive.
  static structs::StructType<exportedResolver> Describe() {
    using structs::Field;
    return structs::Struct<exportedResolver>(
        "resolver.exportedResolver", Field("ConfigURL", &exportedResolver::ConfigURL),
        Field("Info", &exportedResolver::Info),
        Field("ServerAddress", &exportedResolver::ServerAddress),
        Field("UpstreamBlockDetection", &exportedResolver::UpstreamBlockDetection),
        Field("Search", &exportedResolver::Search),
        Field("SearchOnly", &exportedResolver::SearchOnly), Field("Path", &exportedResolver::Path),
        Field("Failing", &exportedResolver::Failing));
  }
};

// Builds the JSON array by hand, one marshalled resolver at a time. A request without a token is
// served too, just without URLs. No resolvers gives "[]", and a marshalling error discards
// whatever was already assembled.
Result<api::StructValue> exportDNSResolvers(api::Request& req) {
  // The configured URLs come from a sensitive setting: callers below the
  // user permission see the resolvers without them.
  bool showURLs = req.AuthToken && req.AuthToken->Read >= api::PermitUser &&
                  req.AuthToken->Read <= api::PermitSelf;
  std::string out = "[";
  Error err;
  // The callback returns nothing, so a failure is carried out through err.
  withGlobalResolvers(false, [&](const std::vector<ResolverPtr>& list) {
    bool first = true;
    for (const auto& r : list) {
      exportedResolver e{
          .ConfigURL = showURLs ? r->ConfigURL : "",
          .Info = r->Info,
          .ServerAddress = r->ServerAddress,
          .UpstreamBlockDetection = r->UpstreamBlockDetection,
          .Search = r->Search,
          .SearchOnly = r->SearchOnly,
          .Path = showURLs ? r->Path : "",
          .Failing = r->Conn && r->Conn->IsFailing(),
      };
      auto j = structs::MarshalJSON(e);
      if (!j) {
        err = j.error();
        // Leaves only the callback; the test of err after the call turns this into the endpoint's
        // error.
        return;
      }
      // The comma goes before every entry except the first, so two resolvers give "[{...},{...}]"
      // with no trailing comma.
      if (!first) out += ",";
      first = false;
      out += *j;
    }
  });
  if (err) return errors::Unexpected(err);
  out += "]";
  return api::StructValue::JSON(std::move(out));
}

}  // namespace

// Registers three endpoints in turn and stops at the first error. Earlier ones are not taken back:
// if "dns/resolvers" fails, "dns/clear" stays registered and the cache endpoint is not tried.
Error registerAPI() {
  auto* m = module();
  api::Endpoint clear;
  clear.Path = "dns/clear";
  clear.Write = api::PermitUser;
  clear.BelongsTo = m;
  clear.ActionFunc = [](api::Request& req) -> Result<std::string> {
    log::Info("resolver: user requested dns cache clearing via action");
    // An action can arrive without an HTTP request, so the background context takes over in that
    // case; otherwise the clearing runs under the request's context.
    Context ctx = req.HTTP != nullptr ? req.HTTP->Ctx : Context::Background();
    return clearNameCache(ctx);
  };
  clear.Name = "Clear cached DNS records";
  clear.Description = "Deletes all saved DNS records from the database.";
  if (Error err = api::RegisterEndpoint(std::move(clear))) return err;

  api::Endpoint list;
  list.Path = "dns/resolvers";
  // Anyone may read the list; the caller is still identified (when it
  // gives credentials) so that the configured URLs go to users only.
  list.Read = api::Dynamic;
  list.BelongsTo = m;
  list.StructFunc = exportDNSResolvers;
  list.Name = "List DNS Resolvers";
  list.Description = "List currently configured DNS resolvers and their status.";
  if (Error err = api::RegisterEndpoint(std::move(list))) return err;

  api::Endpoint cache;
  // A lower-case name of up to 512 characters, a dot, then an upper-case type of 1 to 32 letters.
  // "example.com.A" fits as "example.com" and "A"; "Example.com.A" does not. The raw string keeps
  // the backslashes intact for the pattern.
  cache.Path = R"(dns/cache/{query:[a-z0-9\.-]{0,512}\.[A-Z]{1,32}})";
  cache.Read = api::PermitUser;
  cache.BelongsTo = m;
  cache.RecordFunc = [](api::Request& req) -> Result<std::shared_ptr<foundation::database::record::Record>> {
    auto it = req.URLVars.find("query");
    std::string q = it == req.URLVars.end() ? "" : it->second;
    // The path text is appended to the key prefix unchanged, so it must be spelled just as the
    // stored key is. An error from Get is passed on to the caller.
    return recordDatabase()->Get(std::string(nameRecordsKeyPrefix) + q);
  };
  cache.Name = "Get DNS Record from Cache";
  cache.Description = "Returns cached dns records from the internal cache.";
  cache.Parameters = {api::Parameter{
      .Method = "GET",
      .Field = "query (in path)",
      .Value = "fqdn and query type",
      .Description = "Specify the query like this: `example.com.A`.",
  }};
  return api::RegisterEndpoint(std::move(cache));
}

// Collects the text lines and both counters inside the callback and adds the section afterwards,
// because the title needs the final counts. With one of three resolvers failing it reads
// "Resolvers: 2/3".
void AddToDebugInfo(foundation::utils::debug::Info& di) {
  std::vector<std::string> lines;
  size_t total = 0, ok = 0;
  withGlobalResolvers(true, [&](const std::vector<ResolverPtr>& list) {
    total = list.size();
    for (size_t i = 0; i < list.size(); ++i) {
      const auto& r = list[i];
      // A resolver without a connection object counts as working and so adds to ok.
      bool failing = r->Conn && r->Conn->IsFailing();
      if (!failing) ++ok;
      // Falls back to the IP address when no name is set. Info is dereferenced directly, so every
      // listed resolver must have one.
      lines.push_back(!r->Info->Name.empty() ? r->Info->Name : r->Info->IP.String());
      lines.push_back(fmt::format("  {}", r->Info->ID()));
      lines.push_back(fmt::format("  Failing: {}", failing));
      // A blank line separates resolvers, with none after the last.
      if (i + 1 < list.size()) lines.push_back("");
    }
  });
  di.AddSection(fmt::format("Resolvers: {}/{}", ok, total),
                foundation::utils::debug::UseCodeSection |
                    foundation::utils::debug::AddContentLineBreaks,
                lines);
}

}  // namespace firewall::resolver
