/*
 * Checks the line parser on its own and the module against real files in a temporary directory.
 * Host starts one framework on a clock that stands still until Advance moves it; CustomListsTest
 * resets option, sets, remembered load and warnings before each test. A typical test writes a
 * file, names it with usePath, calls checkAndUpdateFilterList and looks at the lookups, the
 * notification and the failure status. Where the task or an event does the check, the test polls
 * with WaitUntil. Tests share the option and the module state, so they cannot run side by side in
 * one process.
 */
#include "firewall/intel/customlists/customlists.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "firewall/network/netutils/ip.hpp"
#include "foundation/api/api.hpp"
#include "foundation/config/file.hpp"
#include "foundation/config/module.hpp"
#include "foundation/config/option.hpp"
#include "foundation/config/values.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/modules/scheduler.hpp"
#include "foundation/modules/shutdown_test.hpp"
#include "foundation/modules/tasks.hpp"
#include "foundation/notifications/notifications.hpp"

namespace firewall::intel::customlists {
namespace {

using namespace std::chrono_literals;
namespace api = foundation::api;
namespace config = foundation::config;
namespace modules = foundation::modules;
namespace notes = foundation::notifications;
namespace structs = foundation::structs;
using network::netutils::IP;

// Polls in real time, for up to ten seconds, apart from Host's clock. The last call after the loop
// catches a condition that came true during the final sleep.
template <class F>
bool WaitUntil(F pred) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline;) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

void writeFile(const std::string& path, std::string_view text) {
  // Binary mode keeps "\r\n" as written. The stream closes on return, so the data is on file
  // before a test sets the modification time; a later flush would change it again.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// Sets the file's modification time to whole seconds since the epoch.
void setModTime(const std::string& path, int64_t secs) {
  struct timespec ts[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// ---- Lines -----------------------------------------------------------------

enum Kind { None, Country, ASN, Address, Domain };

TEST(ParseLineTest, FirstFieldDecides) {
  struct Case {
    std::string line;
    bool valid;
    Kind kind;
    std::string stored;  // the stored text, or the AS number in decimal
  };
  // AS numbers must fit 32 bits: 4294967295 is the largest accepted and 4294967296 is refused. The
  // byte runs c2 a0 and e3 80 80 are the UTF-8 forms of the no-break and the ideographic space,
  // which end or precede a field like a blank, while a lone c2 inside a name makes the line
  // invalid. Blank and comment lines are valid yet store nothing.
  const Case cases[] = {
      {"DE", true, Country, "DE"},
      {"AS1234", true, ASN, "1234"},
      {"10.0.0.1", true, Address, "10.0.0.1"},
      {"example.com", true, Domain, "example.com."},
      {"example.com.", true, Domain, "example.com."},
      // Lower case is no country code, nor an AS number.
      {"de", true, Domain, "de."},
      {"as123", true, Domain, "as123."},
      {"Example.com", false, None, ""},
      {"DEU", false, None, ""},
      {"0.0.0.0", false, None, ""},
      {"::", false, None, ""},
      {"::ffff:0.0.0.0", false, None, ""},
      {"AS99999999999", false, None, ""},
      {"AS4294967296", false, None, ""},
      {"AS4294967295", true, ASN, "4294967295"},
      {"AS0007", true, ASN, "7"},
      {"AS13335 cloudflare", true, ASN, "13335"},
      {"2001:DB8::0:1", true, Address, "2001:db8::1"},
      {"::ffff:1.2.3.4", true, Address, "1.2.3.4"},
      {"1.2.3", false, None, ""},
      {"010.0.0.1", false, None, ""},
      {"", true, None, ""},
      {" \t ", true, None, ""},
      {"# DE", true, None, ""},
      {"#DE", true, None, ""},
      {"  \tDE  # the rest is ignored", true, Country, "DE"},
      {"DE\xc2\xa0trailing", true, Country, "DE"},
      {"\xe3\x80\x80US", true, Country, "US"},
      {"exa\xc2mple.com", false, None, ""},
      {"bad_host-name.example", true, Domain, "bad_host-name.example."},
      {".", true, Domain, "."},
  };
  for (const auto& c : cases) {
    FilterLists l;
    EXPECT_EQ(parseLine(c.line, l), c.valid) << c.line;
    // Valid and stored are separate: an empty line is valid with size 0, and a refused line must
    // leave nothing behind.
    EXPECT_EQ(l.Size(), c.kind == None ? 0u : 1u) << c.line;
    switch (c.kind) {
      case None: break;
      case Country: EXPECT_TRUE(l.countryCodes.contains(c.stored)) << c.line; break;
      case ASN:
        EXPECT_TRUE(l.autonomousSystems.contains(uint32_t(std::stoul(c.stored)))) << c.line;
        break;
      case Address: EXPECT_TRUE(l.ipAddresses.contains(c.stored)) << c.line; break;
      case Domain: EXPECT_TRUE(l.domains.contains(c.stored)) << c.line; break;
    }
  }
}

TEST(ParseLineTest, RepeatedEntriesStayValid) {
  FilterLists l;
  EXPECT_TRUE(parseLine("DE", l));
  EXPECT_TRUE(parseLine("DE", l));
  EXPECT_TRUE(parseLine("example.com", l));
  EXPECT_TRUE(parseLine("example.com.", l));
  // Four calls leave two entries: the country, and one domain for both spellings, as the final dot
  // is added when missing.
  EXPECT_EQ(l.Size(), 2u);
}

// ---- The module ---------------------------------------------------------------

// One framework for the whole binary: the option and endpoint registries are
// process-wide and take a key once.
struct Host {
  modules::Framework* fw = nullptr;
  modules::Module* config = nullptr;
  modules::Module* module = nullptr;
  std::string dir;
  // Kept for SetUp to assert on, since a fatal gtest assertion cannot be used in a constructor.
  Error startErr;
  // Nanoseconds since the epoch, starting at 1,700,000,000 seconds. Atomic, as other threads may
  // read it while a test advances it.
  std::atomic<int64_t> clockNanos{1'700'000'000'000'000'000};
  modules::WallTime started;
  // Saved right after the start, because each check with a path moves the task.
  modules::WallTime firstCheckAt;

  static Host& Get() {
    static Host* h = new Host();
    return *h;
  }

  modules::WallTime Now() const {
    return modules::WallTime(std::chrono::duration_cast<modules::WallClock::duration>(
        std::chrono::nanoseconds(clockNanos.load())));
  }
  void Advance(std::chrono::nanoseconds d) {
    // The clock moves first, so that the scheduler recalculates with the new time.
    clockNanos.fetch_add(d.count());
    modules::Scheduler::Of(*fw).Recalculate();
  }

  Host() {
    foundation::log::InitComponent();
    (void)foundation::log::Start();
    modules::InitComponent();
    config::InitComponent();
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a literal.
    char tmpl[] = "/tmp/customlists_test_XXXXXX";
    dir = ::mkdtemp(tmpl);
    config::setConfigFilePath(dir + "/config.json");
    // atexit takes a plain function, which cannot capture dir; the leaked copy is still there when
    // it runs.
    static std::string* removeAtExit = new std::string(dir);
    std::atexit([] { std::filesystem::remove_all(*removeAtExit); });
    fw = modules::Framework::New();
    fw->SetLogSink([](modules::LogLevel, const std::string&) {});
    // Set before the start, so that the module's now() already yields this clock when start
    // schedules the first check.
    modules::Scheduler::Of(*fw).SetClock([this] { return Now(); });
    // The module "customlists" names "base" when it registers, so it has to be there.
    fw->Register("base", nullptr, nullptr, nullptr);
    // Stands in for the configuration module: raises "config change".
    config = fw->Register("config", nullptr, nullptr, nullptr);
    config->RegisterEvent("config change", true);
    module = detail::registerModule(*fw);
    // The clock does not move during the start, so the first check must fall exactly 20 seconds
    // after this.
    started = Now();
    startErr = fw->Start();
    modules::testing::ShutdownAfterLastTest(fw);
    if (auto t = detail::parserTask()) firstCheckAt = t->ExecuteAt();
  }
};

class CustomListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h = &Host::Get();
    ASSERT_FALSE(h->startErr) << h->startErr.Message();
    ASSERT_FALSE(config::SetConfigOption(CfgOptionCustomListFileKey, structs::Value("")));
    // With the option empty by now, a late check cannot fill the sets again.
    detail::resetForTesting();
    h->module->Resolve("");
    path = h->dir + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
  }

  void usePath(const std::string& p) {
    ASSERT_FALSE(config::SetConfigOption(CfgOptionCustomListFileKey, structs::Value(p)));
  }
  notes::NotificationPtr status() { return notes::getNotification(ParseStatusEventID).first; }
  std::string statusMessage() {
    auto n = status();
    if (!n) return "";
    n->Lock();
    std::string m = n->Message;
    n->Unlock();
    return m;
  }
  modules::Module::Failure failure() { return h->module->FailureStatus(); }

  Host* h = nullptr;
  std::string path;
};

TEST_F(CustomListsTest, LoadsOneEntryOfEachKindAndTellsTheUser) {
  writeFile(path, "DE\nAS1234\n10.0.0.1\nexample.com\n");
  usePath(path);
  ASSERT_FALSE(checkAndUpdateFilterList());

  Counts c = GetCounts();
  EXPECT_EQ(c.domains, 1u);
  EXPECT_EQ(c.ips, 1u);
  EXPECT_EQ(c.autonomousSystems, 1u);
  EXPECT_EQ(c.countries, 1u);
  EXPECT_TRUE(LookupCountry("DE"));
  EXPECT_FALSE(LookupCountry("de"));
  EXPECT_TRUE(LookupASN(1234));
  EXPECT_FALSE(LookupASN(1235));
  EXPECT_TRUE(LookupIP(*IP::Parse("10.0.0.1")));
  // The IPv4-mapped form finds the plain address, as both have the same text form.
  EXPECT_TRUE(LookupIP(*IP::Parse("::ffff:10.0.0.1")));
  EXPECT_FALSE(LookupIP(IP()));
  EXPECT_TRUE(LookupDomain("example.com."));
  EXPECT_FALSE(LookupDomain("example.com"));
  const std::vector<std::string> chain = {"www.example.com.", "example.com.", "cdn.example."};
  EXPECT_EQ(LookupDomains(chain), "example.com.");
  EXPECT_EQ(LookupDomains(std::span(chain).first(1)), std::nullopt);

  EXPECT_EQ(statusMessage(), "Custom filter list loaded from file " + path +
                                 ":  \n1 Domains  \n1 IPs  \n1 Autonomous Systems  \n1 Countries");
  auto n = status();
  ASSERT_TRUE(n);
  n->Lock();
  EXPECT_EQ(n->Title, "Custom filter list loaded successfully.");
  EXPECT_EQ(n->Type, notes::Type::Info);
  n->Unlock();
  EXPECT_EQ(failure().level, modules::FailureNone);
}

TEST_F(CustomListsTest, WarnsAboveATenthOfInvalidLines) {
  auto lines = [](int invalid) {
    std::string text;
    // The capital letters make "Bad.Example" invalid. lines(2) gives two of them and then AS2 to
    // AS9, eight valid entries.
    for (int i = 0; i < 10; i++) text += i < invalid ? "Bad.Example\n" : fmt::format("AS{}\n", i);
    return text;
  };
  usePath(path);

  writeFile(path, lines(1));
  // Each write gets its own time; two writes in quick succession could otherwise carry the same
  // one and the second be skipped.
  setModTime(path, 1000);
  ASSERT_FALSE(checkAndUpdateFilterList());
  EXPECT_EQ(failure().level, modules::FailureNone);
  EXPECT_EQ(GetCounts().autonomousSystems, 9u);

  writeFile(path, lines(2));
  setModTime(path, 2000);
  ASSERT_FALSE(checkAndUpdateFilterList());
  auto f = failure();
  EXPECT_EQ(f.level, modules::FailureWarning);
  EXPECT_EQ(f.id, TooManyInvalidLinesID);
  EXPECT_EQ(f.message,
            "2 out of 10 lines are invalid.\n\t\t\t Check if you are using the correct file format "
            "and if the path to the custom filter list is correct.");
  // The valid entries are used all the same.
  EXPECT_EQ(GetCounts().autonomousSystems, 8u);

  writeFile(path, lines(1));
  setModTime(path, 3000);
  ASSERT_FALSE(checkAndUpdateFilterList());
  EXPECT_EQ(failure().level, modules::FailureNone);
}

TEST_F(CustomListsTest, AnEmptyFileEmptiesTheSetsAndClearsTheWarning) {
  usePath(path);
  writeFile(path, "Bad\nDE\n");
  setModTime(path, 1000);
  ASSERT_FALSE(checkAndUpdateFilterList());
  ASSERT_EQ(failure().id, TooManyInvalidLinesID);
  ASSERT_TRUE(LookupCountry("DE"));

  writeFile(path, "");
  setModTime(path, 2000);
  ASSERT_FALSE(checkAndUpdateFilterList());
  EXPECT_EQ(failure().level, modules::FailureNone);
  // An empty file is a good load, unlike an empty path, which leaves the entries in force.
  EXPECT_FALSE(LookupCountry("DE"));
  EXPECT_EQ(GetCounts().countries, 0u);
  EXPECT_EQ(statusMessage(), "Custom filter list loaded from file " + path +
                                 ":  \n0 Domains  \n0 IPs  \n0 Autonomous Systems  \n0 Countries");
}

TEST_F(CustomListsTest, ReloadsOnlyWhenPathOrTimeChanged) {
  writeFile(path, "DE\n");
  setModTime(path, 1000);
  usePath(path);
  ASSERT_FALSE(checkAndUpdateFilterList());
  // Kept to compare by identity: a load that ran shows as another pointer.
  auto first = status();
  ASSERT_TRUE(first);

  // Same path, same time: nothing is read, even though the content changed.
  writeFile(path, "US\n");
  setModTime(path, 1000);
  ASSERT_FALSE(checkAndUpdateFilterList());
  EXPECT_EQ(status(), first);
  EXPECT_TRUE(LookupCountry("DE"));

  // A touch reloads and tells the user again.
  setModTime(path, 1001);
  ASSERT_FALSE(checkAndUpdateFilterList());
  EXPECT_NE(status(), first);
  EXPECT_TRUE(LookupCountry("US"));
  EXPECT_FALSE(LookupCountry("DE"));

  // Another path with the same time reloads too.
  const std::string other = path + ".other";
  writeFile(other, "FR\n");
  // Equal to the time of the last load, so only the path differs.
  setModTime(other, 1001);
  usePath(other);
  ASSERT_FALSE(checkAndUpdateFilterList());
  EXPECT_TRUE(LookupCountry("FR"));
}

TEST_F(CustomListsTest, AFileThatCannotBeReadKeepsTheSets) {
  writeFile(path, "DE\nexample.com\n");
  usePath(path);
  ASSERT_FALSE(checkAndUpdateFilterList());
  ASSERT_TRUE(LookupCountry("DE"));

  const std::string dir = h->dir + "/a-directory";
  // open succeeds on a directory with O_RDONLY; the regular-file test turns it away, hence the
  // "open" title below.
  std::filesystem::create_directories(dir);
  const std::string longLine = h->dir + "/long-line.txt";
  // With its '#' the second line is MaxLineLength + 1 bytes, one more than allowed. "US" before it
  // is parsed before the error comes.
  writeFile(longLine, "US\n#" + std::string(MaxLineLength, 'x') + "\nFR\n");
  struct Case {
    std::string path;
    std::string title;
  };
  for (const Case& c : {Case{h->dir + "/missing.txt", "Failed to open custom filter list"},
                        Case{dir, "Failed to open custom filter list"},
                        Case{longLine, "Failed to read custom filter list"}}) {
    SCOPED_TRACE(c.path);
    h->module->Resolve("");  // a warning of the same identifier keeps its first text
    usePath(c.path);
    Error err = checkAndUpdateFilterList();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.path), std::string::npos) << err.Message();
    auto f = failure();
    EXPECT_EQ(f.level, modules::FailureWarning);
    EXPECT_EQ(f.id, ParseWarningID);
    EXPECT_EQ(f.message, err.Message());
    EXPECT_TRUE(LookupCountry("DE"));
    EXPECT_TRUE(LookupDomain("example.com."));
    // "US" was read from the long-line file, but into sets that were dropped with the error.
    EXPECT_FALSE(LookupCountry("US"));
    // A failed load is not remembered: the next check tries again.
    EXPECT_TRUE(checkAndUpdateFilterList());
  }

  // Once the file is fine again, it loads and the warning goes.
  writeFile(longLine, "US\r\n#" + std::string(MaxLineLength - 1, 'x') + "\nFR\r\n");
  // The option still names this file, the last case of the loop. Its comment line is now exactly
  // MaxLineLength bytes and passes; the '\r' on the others is cut.
  ASSERT_FALSE(checkAndUpdateFilterList());
  EXPECT_EQ(failure().level, modules::FailureNone);
  EXPECT_TRUE(LookupCountry("US"));
  EXPECT_TRUE(LookupCountry("FR"));
  EXPECT_FALSE(LookupCountry("DE"));
}

TEST_F(CustomListsTest, AnEmptyPathKeepsTheEntriesAndStopsTheChecks) {
  writeFile(path, "DE\n");
  usePath(path);
  ASSERT_FALSE(checkAndUpdateFilterList());
  auto task = detail::parserTask();
  ASSERT_TRUE(task);
  // The check just made set the task a minute ahead of the standing clock.
  EXPECT_EQ(task->ExecuteAt(), h->Now() + 60s);

  h->Advance(5s);
  usePath("");
  ASSERT_FALSE(checkAndUpdateFilterList());
  EXPECT_TRUE(LookupCountry("DE"));
  // Still the old time: now minus the 5 seconds advanced plus 60, as a check without a path does
  // not reschedule.
  EXPECT_EQ(task->ExecuteAt(), h->Now() - 5s + 60s);
}

TEST_F(CustomListsTest, TheTaskChecksAfterTwentySecondsThenEveryMinute) {
  auto task = detail::parserTask();
  ASSERT_TRUE(task);
  EXPECT_EQ(task->Name(), TaskName);
  // Read from Host, as checks in earlier tests may have moved the task since.
  EXPECT_EQ(h->firstCheckAt, h->started + 20s);

  writeFile(path, "DE\n");
  usePath(path);
  ASSERT_FALSE(checkAndUpdateFilterList());
  const auto next = task->ExecuteAt();
  ASSERT_EQ(next, h->Now() + 60s);

  // When the check falls due, the task reloads a touched file and places
  // itself a minute later.
  writeFile(path, "US\n");
  // A fixed time far from that of the first write, so the check sees a change whatever the clock
  // resolution.
  setModTime(path, 5000);
  // Brings the clock exactly to next, so the check run then asks for next + 60s.
  h->Advance(60s);
  ASSERT_TRUE(WaitUntil([] { return LookupCountry("US"); }));
  ASSERT_TRUE(WaitUntil([&] { return task->ExecuteAt() == next + 60s; }));
}

TEST_F(CustomListsTest, AConfigurationChangeChecksAtOnce) {
  writeFile(path, "AS65000\n");
  usePath(path);
  // The test makes no check of its own; the hook from start does it, perhaps after TriggerEvent
  // has returned, hence the polling.
  h->config->TriggerEvent("config change", std::any());
  ASSERT_TRUE(WaitUntil([] { return LookupASN(65000); }));
}

TEST_F(CustomListsTest, TheEndpointReloadsAndTellsWhetherItWorked) {
  std::shared_ptr<const api::Endpoint> ep;
  for (const auto& e : api::ExportEndpoints()) {
    if (e->Path == EndpointPath) ep = e;
  }
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->Name, "Update custom filter list");
  EXPECT_EQ(ep->Description, "Reload the filter list from the configured file.");
  EXPECT_EQ(ep->Read, api::NotSupported);
  EXPECT_EQ(ep->Write, api::PermitUser);
  EXPECT_EQ(ep->BelongsTo, h->module);
  ASSERT_TRUE(ep->ActionFunc);

  api::Request req;
  writeFile(path, "NL\n");
  usePath(path);
  // The action is called directly, with an empty request that it does not read.
  auto ok = ep->ActionFunc(req);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(*ok, "Custom filter list loaded successfully.");
  EXPECT_TRUE(LookupCountry("NL"));

  usePath(h->dir + "/missing.txt");
  auto failed = ep->ActionFunc(req);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().Message().find("failed to load custom filter list"), std::string::npos);
  EXPECT_TRUE(LookupCountry("NL"));
}

TEST_F(CustomListsTest, TheOptionIsRegistered) {
  auto opt = config::GetOption(CfgOptionCustomListFileKey);
  ASSERT_TRUE(opt.has_value());
  const auto& o = **opt;
  EXPECT_EQ(o.Name, "Custom Filter List");
  EXPECT_EQ(o.OptType, config::OptTypeString);
  EXPECT_EQ(o.ExpertiseLevel, config::ExpertiseLevelExpert);
  EXPECT_EQ(o.ReleaseLevel, config::ReleaseLevelStable);
  EXPECT_FALSE(o.RequiresRestart);
  EXPECT_TRUE(o.Description.starts_with("Specify the file path to a custom filter list"));
  EXPECT_TRUE(o.Help.starts_with("The file is checked every couple minutes and will be "
                                 "automatically reloaded when it has changed.  \n"));
  // These texts reach the user; two spaces before a newline are a Markdown line break.
  for (const char* s :
       {"Everything after the first element of a line, comments starting with a '#', and empty "
        "lines are ignored.  \n",
        "The settings \"Block Subdomains of Filter List Entries\" and \"Block Domain Aliases\" "
        "also apply to the custom filter list.  \n",
        "Lists in the \"Hosts\" format are not supported.\n\n",
        "\n\nPlease note that the custom filter list is fully loaded into memory. This can have a "
        "negative impact on your device if big lists are loaded."}) {
    EXPECT_NE(o.Help.find(s), std::string::npos) << s;
  }
  ASSERT_TRUE(o.Annotations.has_value());
  auto hint = (*opt)->GetAnnotation(config::DisplayHintAnnotation);
  ASSERT_TRUE(hint.has_value());
  auto category = (*opt)->GetAnnotation(config::CategoryAnnotation);
  ASSERT_TRUE(category.has_value());
  EXPECT_TRUE((*opt)->GetAnnotation(config::DisplayOrderAnnotation).has_value());
}

TEST_F(CustomListsTest, ReadersSeeOneWholeLoadAtATime) {
  // Two files whose entries come as pairs: a reader must see both or neither.
  const std::string a = path + ".a", b = path + ".b";
  std::string textA, textB;
  for (int i = 0; i < 2000; i++) {
    // Same size for both files, so that the count holds at 2000 whichever is loaded.
    textA += fmt::format("a{}.example\n", i);
    textB += fmt::format("b{}.example\n", i);
  }
  writeFile(a, textA + "DE\nAS1\n");
  writeFile(b, textB + "FR\nAS2\n");
  usePath(a);
  ASSERT_FALSE(checkAndUpdateFilterList());

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    // The last domain of each file. One of the two is always listed if loads are swapped in whole;
    // a half-filled set would lack it.
    const std::vector<std::string> names = {"a1999.example.", "b1999.example."};
    while (!done.load()) {
      auto hit = LookupDomains(names);
      // A second, separate lock: the swap may fall between the two calls, so each result is judged
      // by itself and not against the other.
      Counts c = GetCounts();
      if (!hit || c.domains != 2000 || c.countries != 1) torn.fetch_add(1);
    }
  });
  for (int i = 0; i < 20; i++) {
    // The first round leaves a for b and each later one goes back and forth, so the path differs
    // every time and forces a reload.
    usePath(i % 2 == 0 ? b : a);
    ASSERT_FALSE(checkAndUpdateFilterList());
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace firewall::intel::customlists
