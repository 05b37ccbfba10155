/*
 * Tests the module "api" from its registration to the answers its server gives. A suite fixture
 * starts one framework with the real API server on a loopback port; its tests send HTTP requests
 * with Do or call the bridge database "api" directly. Two further tests build frameworks of their
 * own whose Start ends early, one after printing the endpoint list and one for want of a listen
 * address. Flag values, default address, settings and endpoint registry are shared by the whole
 * process, so a test that changes a flag or setting puts back a usable value before it ends.
 */
#include "foundation/api/module.hpp"
#include "foundation/utils/freeport_test.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "foundation/api/api.hpp"
#include "foundation/api/bridge.hpp"
#include "foundation/api/server.hpp"
#include "foundation/api/testutil_test.hpp"
#include "foundation/config/option.hpp"
#include "foundation/database/controller.hpp"
#include "foundation/database/database.hpp"
#include "foundation/formats/dsd/dsd.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/utils/dirs.hpp"
#include "foundation/utils/tempdir_test.hpp"

namespace foundation::api {
namespace {

using testing::Do;

std::string tempDir() { return utils::testing::makeTempDir("api-module"); }

// Runs fn with standard output going to a file; returns what it wrote.
std::string captureStdout(const std::function<void()>& fn) {
  std::string path = tempDir() + "/out";
  // Empties the stdio buffer first, or text printed before the call would end up in the captured
  // file.
  std::fflush(stdout);
  // The duplicate keeps the real standard output reachable while descriptor 1 points at the file.
  // Swapping the descriptor, not the stream, also catches output that bypasses stdio.
  int saved = ::dup(1);
  FILE* f = std::fopen(path.c_str(), "w");
  ::dup2(::fileno(f), 1);
  fn();
  // Must come before descriptor 1 is restored: text still buffered would otherwise go to the real
  // output and be missing from the result.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::fclose(f);
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using utils::testing::freePort;

// One framework with the module "api" and stand-ins for its dependencies,
// started once per test process (the API server is not restarted within a
// process).
class APIModule : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    database::ResetForTesting();
    // An Error tests true when it holds a failure, so ASSERT_FALSE means "succeeded" throughout
    // these tests.
    ASSERT_FALSE(database::Initialize(utils::NewDirStructure(tempDir(), 0755).release()));
    // This default is meant to lose: the flag set below takes precedence, and the options test
    // looks for the flag's address as the default value.
    SetDefaultAPIListenAddress("127.0.0.1:817");
    port = freePort();
    // Flag and default address have to be in place before Start, because the module reads them
    // while it prepares.
    detail::setFlagsForTesting(fmt::format("127.0.0.1:{}", port), false);
    fw = modules::Framework::New();
    fw->SetLogSink([](modules::LogLevel, const std::string&) {});
    fw->Register("database", nullptr, nullptr, nullptr);
    auto* cfg = fw->Register("config", nullptr, nullptr, nullptr);
    cfg->RegisterEvent("config change", true);
    auto* core = fw->Register("core", nullptr, nullptr, nullptr);
    core->RegisterEvent("foo", true);
    // Counts deliveries of "foo", which lets the trigger test see that an injected event really
    // reached a hook.
    ASSERT_FALSE(core->RegisterEventHook("core", "foo", "count",
                                         [](const modules::Context&, const std::any&) {
                                           injected.fetch_add(1);
                                           return Error{};
                                         }));
    ASSERT_NE(detail::registerModule(*fw), nullptr);
    ASSERT_FALSE(fw->Start());
    // Waits until the port accepts connections; otherwise the first test's request could arrive
    // before the server listens.
    ASSERT_TRUE(utils::testing::waitAccepting(port));
  }
  static void TearDownTestSuite() {
    EXPECT_FALSE(fw->Shutdown());
    // Clears the address flag, which would otherwise win over any default address that a later
    // test sets.
    detail::setFlagsForTesting("", false);
  }
  static uint16_t Port() { return port; }

  static inline uint16_t port = 0;
  static modules::Framework* fw;
  static std::atomic<int> injected;
};
modules::Framework* APIModule::fw = nullptr;
std::atomic<int> APIModule::injected{0};

// Developer mode on for the scope; the other settings stay.
struct DevMode {
  // Initialised before the constructor's body runs, so it holds the settings from before the
  // change. Nested scopes must end in reverse order, since each one restores what it found.
  std::shared_ptr<const Settings> saved = GetSettings();
  DevMode() {
    Settings s = *saved;
    s.devMode = [] { return true; };
    SetSettings(s);
  }
  ~DevMode() { SetSettings(*saved); }
};

TEST_F(APIModule, ServesTheBuiltinEndpoints) {
  auto ping = Do(Port(), "GET", "/api/v1/ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "Pong.\n");

  auto eps = Do(Port(), "GET", "/api/v1/endpoints");
  EXPECT_EQ(eps.status, 200);
  EXPECT_EQ(eps.Header("Content-Type"), "application/json; charset=utf-8");
  // find returns npos, the largest size_t, for a missing text, so an absent first path fails the
  // comparison too.
  EXPECT_LT(eps.body.find("\"Path\":\"auth/basic\""), eps.body.find("\"Path\":\"auth/bearer\""));
  // The closing quote in the first search text keeps "debug/stack" from matching inside
  // "debug/stack/print".
  EXPECT_LT(eps.body.find("\"Path\":\"debug/stack\""),
            eps.body.find("\"Path\":\"debug/stack/print\""));
  // Matching the whole object fixes the order of its fields and shows that a read-only endpoint
  // lists no write fields.
  EXPECT_NE(
      eps.body.find(
          R"({"Path":"ping","MimeType":"text/plain","Read":1,"ReadMethod":"GET","Name":"Ping","Description":"Pong."})"),
      std::string::npos);

  auto opts = Do(Port(), "GET", "/api/v1/config/options");
  EXPECT_EQ(opts.status, 200);
  // The default value carries the fixture's port, not 817, which proves that the flag overrode the
  // default address.
  EXPECT_NE(
      opts.body.find(
          R"("Key":"core/listenAddress","Description":"Defines the IP address and port on which the internal API listens.","Help":"","Sensitive":false,"OptType":1,"ExpertiseLevel":2,"ReleaseLevel":0,"RequiresRestart":true,"DefaultValue":")" +
          fmt::format("127.0.0.1:{}", port) + "\""),
      std::string::npos)
      << opts.body;
  EXPECT_NE(opts.body.find(R"("Key":"core/apiKeys")"), std::string::npos);
  // The opening quote matters: "DefaultValue" is present in the answer but does not contain the
  // text searched for. Options that nobody configured show no current value.
  EXPECT_EQ(opts.body.find(R"("Value")"), std::string::npos);

  auto heap = Do(Port(), "GET", "/api/v1/debug/heap");
  EXPECT_EQ(heap.status, 200);
  // The XML that glibc's malloc_info writes begins with this element.
  EXPECT_NE(heap.body.find("<malloc"), std::string::npos);
  EXPECT_EQ(Do(Port(), "GET", "/api/v1/debug/stack").status, 200);
  auto info = Do(Port(), "GET", "/api/v1/debug/info?style=github");
  EXPECT_EQ(info.status, 200);
  EXPECT_NE(info.body.find("<details>"), std::string::npos);
}

TEST_F(APIModule, CPUProfile) {
  auto bad = Do(Port(), "GET", "/api/v1/debug/cpu?duration=x");
  EXPECT_EQ(bad.status, 500);
  EXPECT_TRUE(bad.body.starts_with("failed to parse duration: ")) << bad.body;

  auto start = std::chrono::steady_clock::now();
  auto ok = Do(Port(), "GET", "/api/v1/debug/cpu?duration=300ms");
  EXPECT_EQ(ok.status, 200) << ok.body;
  // The request lasts at least as long as the profile it asks for. Only the lower bound is
  // checked, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_FALSE(ok.body.empty());
}

TEST_F(APIModule, TriggersModuleEvents) {
  {
    // Lets the requests in this block through without credentials. The block ends before the last
    // check, which needs the mode off again to get its 401.
    DevMode dev;
    auto r = Do(Port(), "POST", "/api/v1/modules/core/trigger/foo");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "event successfully injected\n");
    auto missing = Do(Port(), "POST", "/api/v1/modules/core/trigger/bar");
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(missing.body, "failed to inject event: module \"core\" has no event named \"bar\"\n");
    // The trigger endpoint can only be written to, so a GET is refused by its method.
    auto get = Do(Port(), "GET", "/api/v1/modules/core/trigger/foo");
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(get.body, "Method not allowed.\n");
  }
  // The hook may run after the answer was sent, so this polls for up to 500 times 10 ms, or 5 s.
  for (int i = 0; i < 500 && injected.load() == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Exactly one, although three requests were sent: neither the unknown event nor the refused GET
  // may reach the hook.
  EXPECT_EQ(injected.load(), 1);
  // Outside developer mode nobody reaches it without credentials.
  EXPECT_EQ(Do(Port(), "POST", "/api/v1/modules/core/trigger/foo").status, 401);
}

TEST_F(APIModule, BridgeDatabase) {
  // The static's initialiser runs once per process, so repeating the test does not register the
  // same paths again.
  static bool once = [] {
    Endpoint admin;
    admin.Path = "test/b/admin";
    admin.Read = PermitAdmin;
    admin.ActionFunc = [](Request&) -> Result<std::string> { return "admin"; };
    EXPECT_FALSE(RegisterEndpoint(admin));
    // Bridged calls pass PermitAdmin but not PermitSelf: the table below expects a body from the
    // one above and a 403 from this one.
    Endpoint self;
    self.Path = "test/b/self";
    self.Read = PermitSelf;
    self.ActionFunc = [](Request&) -> Result<std::string> { return "self"; };
    EXPECT_FALSE(RegisterEndpoint(self));
    Endpoint empty;
    empty.Path = "test/b/empty";
    empty.Write = PermitAnyone;
    // Empty data makes the server answer 204, which the bridge reports as an error rather than as
    // an empty record.
    empty.DataFunc = [](Request&) -> Result<std::string> { return ""; };
    EXPECT_FALSE(RegisterEndpoint(empty));
    Endpoint echo;
    echo.Path = "test/b/echo";
    echo.Read = PermitAnyone;
    echo.Write = PermitAnyone;
    // Joins method, URI, content type and input with single spaces, so a request without the last
    // two ends in two spaces. Text from a DataFunc arrives unchanged, while that of an ActionFunc
    // gains a final newline, as in "admin\n".
    echo.DataFunc = [](Request& r) -> Result<std::string> {
      return r.HTTP->Method + " " + r.HTTP->RequestURI() + " " +
             r.HTTP->Header.Get("Content-Type") + " " + r.InputData;
    };
    EXPECT_FALSE(RegisterEndpoint(echo));
    Endpoint fail;
    fail.Path = "test/b/fail";
    fail.Read = PermitAnyone;
    fail.ActionFunc = [](Request&) -> Result<std::string> {
      return errors::Unexpected(errors::New("boom"));
    };
    EXPECT_FALSE(RegisterEndpoint(fail));
    return true;
  }();
  (void)once;

  auto c = database::getController("api");
  ASSERT_TRUE(c) << c.error().Message();
  // The controller takes keys without the database name; the record it returns carries the full
  // key "api:ping".
  auto ping = (*c)->Get("ping");
  ASSERT_TRUE(ping) << ping.error().Message();
  auto* resp = dynamic_cast<EndpointBridgeResponse*>(ping->get());
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->Body, "Pong.\n");
  EXPECT_EQ(resp->MimeType, "text/plain; charset=utf-8");
  EXPECT_EQ(resp->Key(), "api:ping");
  // Each response is a record made for that call, hence the equal times.
  EXPECT_EQ(resp->GetMeta()->Created, resp->GetMeta()->Modified);

  struct GetCase {
    std::string key;
    std::string want;  // body, or the error text
  };
  // Keys are resolved below "/api/v1/": "../debug/info" climbs to "/api/debug/info" and is refused
  // as out of scope, and "%zz" already fails when the URL is parsed. A query may be part of the
  // key, as in the last case.
  for (const auto& tc : std::vector<GetCase>{
           {"../debug/info", "bridged request for \"/api/debug/info\" violates scope"},
           {"", "database entry not found"},
           {"test/b/admin", "admin\n"},
           {"test/b/self", "bridged api call returned unexpected error code 403"},
           {"test/b/fail", "bridged api call failed: boom\n"},
           {"nowhere", "bridged api call returned unexpected error code 404"},
           {"test/b/%zz",
            "failed to build bridged request url: parse \"/api/v1/test/b/%zz\": invalid "
            "URL escape \"%zz\""},
           {"test/b/echo?a=1", "GET /api/v1/test/b/echo?a=1  "},
       }) {
    // A case that succeeds where an error was expected still fails, because its body is then
    // compared with the error text.
    auto r = (*c)->Get(tc.key);
    if (r) {
      EXPECT_EQ(dynamic_cast<EndpointBridgeResponse&>(**r).Body, tc.want) << tc.key;
    } else {
      EXPECT_EQ(r.error().Message(), tc.want) << tc.key;
    }
  }

  // Writes: the request record describes the call; subscribers of the key
  // get the response as a new record.
  auto q = std::make_shared<database::query::Query>(database::query::New("api:test/b/"));
  // The prefix covers all keys written below, so the responses to those writes arrive on this
  // subscription's feed.
  ASSERT_FALSE(q->Check());
  auto sub = std::make_shared<database::Subscription>(q, false, false);
  (*c)->addSubscription(sub);
  struct PutCase {
    std::string key;
    std::string method;
    std::map<std::string, std::string> query;
    std::string data;
    std::string mime;
    std::string want;
  };
  // With no method given, data makes the call a POST and its absence a GET. Query parameters are
  // sorted by name and escaped: b="2 3" and a="&" become "a=%26&b=2+3".
  for (const auto& tc : std::vector<PutCase>{
           {"test/b/echo", "", {}, "hello", "text/x", "POST /api/v1/test/b/echo text/x hello"},
           {"test/b/echo",
            "",
            {{"b", "2 3"}, {"a", "&"}},
            "",
            "",
            "GET /api/v1/test/b/echo?a=%26&b=2+3  "},
           {"test/b/empty",
            "POST",
            {},
            "",
            "",
            "bridged api call returned unexpected error code 204"},
       }) {
    auto req = std::make_shared<EndpointBridgeRequest>();
    ASSERT_FALSE(req->SetKey("api:" + tc.key));
    req->Method = tc.method;
    req->Query = tc.query;
    req->Data.assign(tc.data.begin(), tc.data.end());
    req->MimeType = tc.mime;
    // The target comes from the record's key; were this field used, the expected URIs would not
    // match.
    req->Path = "ignored";
    req->CreateMeta();
    // Put is called with the record locked, here and for the raw record below. Unlocking before
    // the checks means that no early exit leaves it locked.
    req->Lock();
    Error err = (*c)->Put(req);
    req->Unlock();
    if (err) {
      EXPECT_EQ(err.Message(), tc.want);
      // A failed call publishes no response, so waiting on the feed would only run into the time
      // limit.
      continue;
    }
    auto got = sub->Feed.ReceiveFor(std::chrono::seconds(10));
    ASSERT_TRUE(got);
    auto& r = dynamic_cast<EndpointBridgeResponse&>(**got.item);
    EXPECT_EQ(r.Body, tc.want);
    // The response is stored under the request's key; the query from the second case is not part
    // of it.
    EXPECT_EQ(r.Key(), "api:" + tc.key);
    EXPECT_EQ(r.GetMeta()->Created, r.GetMeta()->Modified);
  }
  // A raw record (as the WebSocket API stores) is loaded as a request.
  auto raw = database::record::NewWrapper("api:test/b/echo", nullptr, formats::dsd::JSON,
                                          R"({"Method":"PUT","Data":"aGk="})");
  raw->Lock();
  EXPECT_FALSE((*c)->Put(raw));
  raw->Unlock();
  auto got = sub->Feed.ReceiveFor(std::chrono::seconds(10));
  ASSERT_TRUE(got);
  // The method given in the record is kept, and the two spaces enclose the missing content type.
  EXPECT_EQ(dynamic_cast<EndpointBridgeResponse&>(**got.item).Body, "PUT /api/v1/test/b/echo  hi");
  EXPECT_FALSE(sub->Cancel());
}

TEST(APIModuleOptions, ListenAddressPattern) {
  // The pattern carries its own ^ and $, so PartialMatch below still has to cover the whole
  // address. Host names and addresses without a port are refused.
  RE2 re{std::string(listenAddressValidationRegex)};
  ASSERT_TRUE(re.ok());
  for (auto [addr, ok] : std::vector<std::pair<std::string, bool>>{{"127.0.0.1:817", true},
                                                                   {"[::1]:817", true},
                                                                   {"localhost:817", false},
                                                                   {"127.0.0.1", false}}) {
    EXPECT_EQ(RE2::PartialMatch(addr, re), ok) << addr;
  }
}

TEST(APIModuleExport, PrintsTheSortedEndpointsAndStartsNothing) {
  // Fills the registry even when this test runs alone; after the fixture's tests the call merely
  // returns the first result.
  ASSERT_FALSE(detail::registerBuiltinEndpoints());
  SetDefaultAPIListenAddress("127.0.0.1:817");
  detail::setFlagsForTesting("", true);
  auto* fw = modules::Framework::New();
  fw->SetLogSink([](modules::LogLevel, const std::string&) {});
  std::atomic<bool> started{false};
  fw->Register(
      "database", nullptr,
      [&] {
        started = true;
        return Error{};
      },
      nullptr);
  fw->Register("config", nullptr, nullptr, nullptr);
  ASSERT_NE(detail::registerModule(*fw), nullptr);
  Error err;
  std::string out = captureStdout([&] { err = fw->Start(); });
  detail::setFlagsForTesting("", false);
  // Start reports the finished export as an error value of its own, so that the caller ends the
  // process instead of carrying on.
  EXPECT_TRUE(errors::Is(err, modules::ErrCleanExit())) << err.Message();
  EXPECT_FALSE(started.load());
  // Endpoints added by other tests in this process sort after "auth/basic", so the beginning is
  // the same in any test order.
  EXPECT_TRUE(
      out.starts_with("[\n  {\n    \"Path\": \"auth/basic\",\n    \"MimeType\": \"text/plain\",\n"))
      << out;
  EXPECT_TRUE(out.ends_with("\n  }\n]")) << out;
  EXPECT_LT(out.find("\"debug/stack\""), out.find("\"debug/stack/print\""));
}

TEST(APIModulePrep, NeedsAListenAddress) {
  // With both the default and the flag empty, no source for an address is left and Start has to
  // fail.
  SetDefaultAPIListenAddress("");
  detail::setFlagsForTesting("", false);
  auto* fw = modules::Framework::New();
  fw->SetLogSink([](modules::LogLevel, const std::string&) {});
  fw->Register("database", nullptr, nullptr, nullptr);
  fw->Register("config", nullptr, nullptr, nullptr);
  ASSERT_NE(detail::registerModule(*fw), nullptr);
  Error err = fw->Start();
  EXPECT_NE(err.Message().find("no default listen address for api available"), std::string::npos)
      << err.Message();
  detail::setFlagsForTesting("127.0.0.1:9999", false);
  // The flag alone is enough, since the default is still empty here.
  EXPECT_EQ(detail::getDefaultListenAddress(), "127.0.0.1:9999");
  detail::setFlagsForTesting("", false);
  SetDefaultAPIListenAddress("127.0.0.1:817");
}

}  // namespace
}  // namespace foundation::api
