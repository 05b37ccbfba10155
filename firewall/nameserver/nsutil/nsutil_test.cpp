/*
 * Exercises the DNS replies built by nsutil: blocked addresses, server failures and the text
 * records that carry messages to the asker. Requests and replies normally cross the wire format,
 * through request() on the way in and overTheWire() on the way out, so a record that cannot be
 * packed or parsed fails the test too. The severity table looks at single records in memory
 * instead, and the thread test counts good replies without asserting inside its threads. A single
 * context is shared by the calls that need one.
 */
#include "firewall/nameserver/nsutil/nsutil.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/capture_test.hpp"
#include "foundation/log/line.hpp"

namespace firewall::nameserver::nsutil {
namespace {

namespace log = foundation::log;
using dnsmsg::Message;
using dnsmsg::Name;
using dnsmsg::RR;
using dnsmsg::Section;

struct Q {
  // Presentation text for Name::Parse; names with special bytes in a label are built from wire
  // bytes in their own test.
  std::string name;
  uint16_t type;
};

// A request as it arrives: built, packed and read back.
Message request(uint16_t id, const std::vector<Q>& qs) {
  Message m;
  m.SetID(id);
  m.SetRecursionDesired(true);
  for (const auto& q : qs) {
    auto n = Name::Parse(q.name);
    // EXPECT is used because ASSERT cannot return from a function that has a result. The name is
    // dereferenced below even after a failure here, so tables must hold names that parse.
    EXPECT_TRUE(n.has_value()) << q.name;
    EXPECT_FALSE(m.Append(Section::Question, RR::NewQuestion(*n, q.type)));
  }
  auto wire = m.Pack();
  EXPECT_TRUE(wire.has_value());
  return *Message::Unpack(*wire);
}

// The reply as the asker reads it: packed and parsed again.
Message overTheWire(const Message& reply) {
  auto wire = reply.Pack();
  EXPECT_TRUE(wire.has_value());
  auto back = Message::Unpack(*wire);
  EXPECT_TRUE(back.has_value()) << back.error().Message();
  return *back;
}

using foundation::log::testing::LogCapture;

const foundation::concurrency::Context ctx;

TEST(BlockIP, AnswersAddressQuestionsInOrder) {
  struct Case {
    const char* what;
    std::vector<Q> questions;
    uint8_t rcode;
    std::vector<std::string> answers;
  };
  // Rcode 3 (name error) is expected when no question asks for an address. One A or AAAA question
  // is enough for rcode 0: in the row "AAAA, MX, A" the MX question is passed over and the two
  // answers keep the order of their questions.
  const std::vector<Case> cases = {
      {"one A", {{"blocked.example.", dnsmsg::TypeA}}, 0, {"blocked.example.\t1\tIN\tA\t0.0.0.17"}},
      {"one AAAA",
       {{"blocked.example.", dnsmsg::TypeAAAA}},
       0,
       {"blocked.example.\t1\tIN\tAAAA\t::17"}},
      {"MX only", {{"blocked.example.", dnsmsg::TypeMX}}, 3, {}},
      {"no question", {}, 3, {}},
      {"A then AAAA",
       {{"a.example.", dnsmsg::TypeA}, {"b.example.", dnsmsg::TypeAAAA}},
       0,
       {"a.example.\t1\tIN\tA\t0.0.0.17", "b.example.\t1\tIN\tAAAA\t::17"}},
      {"AAAA, MX, A",
       {{"c.example.", dnsmsg::TypeAAAA},
        {"x.example.", dnsmsg::TypeMX},
        {"d.example.", dnsmsg::TypeA}},
       0,
       {"c.example.\t1\tIN\tAAAA\t::17", "d.example.\t1\tIN\tA\t0.0.0.17"}},
  };
  // One responder serves all rows, so anything it kept from one request would show up in the next
  // reply.
  ResponderFunc block = BlockIP({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Message req = request(777, c.questions);
    Message reply = overTheWire(block.ReplyWithDNS(ctx, req));
    EXPECT_EQ(reply.ID(), 777);
    EXPECT_TRUE(reply.Response());
    EXPECT_TRUE(reply.RecursionDesired());
    EXPECT_EQ(reply.Rcode(), c.rcode);
    // Only the first question is echoed: the row with three questions still expects 1, the empty
    // request 0.
    EXPECT_EQ(reply.Count(Section::Question), c.questions.empty() ? 0u : 1u);
    if (!c.questions.empty()) {
      EXPECT_EQ(reply.At(Section::Question, 0).Owner().String(), c.questions[0].name);
      EXPECT_EQ(reply.At(Section::Question, 0).Type(), c.questions[0].type);
    }
    std::vector<std::string> got;
    for (const auto& rr : reply.Records(Section::Answer)) got.push_back(rr.String());
    EXPECT_EQ(got, c.answers);
    // The responder was made without messages, so no message record may appear.
    EXPECT_EQ(reply.Count(Section::Additional), 0u);
    EXPECT_EQ(reply.Count(Section::Authority), 0u);
  }
}

TEST(BlockIP, NamesWithSpecialCharactersComeBackIntact) {
  // A DNS-SD instance name: blanks, quotes and ";" are plain label bytes.
  std::string label = "Kitchen \"Printer\"; 2nd \\ floor";
  std::string wire;
  // A label on the wire is one length byte followed by its raw bytes, with no escaping; here the
  // length is 30.
  wire.push_back(static_cast<char>(label.size()));
  wire += label;
  // The explicit size keeps the final zero byte, the root label that ends the name: 1 length byte,
  // 5 letters and 1 zero make 7. Without it the string would stop before the zero.
  wire += std::string("\5local\0", 7);
  auto owner = Name::FromWire({reinterpret_cast<const uint8_t*>(wire.data()), wire.size()});
  ASSERT_TRUE(owner.has_value());

  Message req;
  ASSERT_FALSE(req.Append(Section::Question, RR::NewQuestion(*owner, dnsmsg::TypeA)));
  ASSERT_FALSE(req.Append(Section::Question, RR::NewQuestion(*owner, dnsmsg::TypeAAAA)));
  Message reply = overTheWire(BlockIP({"blocked by rule"}).ReplyWithDNS(ctx, req));
  ASSERT_EQ(reply.Count(Section::Answer), 2u);
  for (const auto& rr : reply.Records(Section::Answer)) {
    EXPECT_EQ(rr.Owner(), *owner);
    EXPECT_EQ(rr.TTL(), 1u);
  }
  // An A record holds 4 address bytes and an AAAA record 16, so the sizes also show that answers
  // follow question order.
  EXPECT_EQ(reply.At(Section::Answer, 0).RData(0).size(), 4u);
  EXPECT_EQ(reply.At(Section::Answer, 1).RData(0).size(), 16u);
  EXPECT_EQ(reply.At(Section::Question, 0).Owner(), *owner);
}

TEST(Responder, BadAnswerTextFailsOnlyItsQuestion) {
  // The A text is no address while the AAAA text is one, which ties the failure to a single
  // question type.
  ResponderFunc r = createResponderFunc("test", "not-an-ip", "::17", {});
  {
    LogCapture logs;
    Message reply = overTheWire(r.ReplyWithDNS(ctx, request(5, {{"x.example.", dnsmsg::TypeA}})));
    // No question produced an answer, so the reply as a whole becomes a server failure.
    EXPECT_EQ(reply.Rcode(), dnsmsg::RcodeServerFailure);
    EXPECT_EQ(reply.Count(Section::Answer), 0u);
    EXPECT_EQ(logs.Count("nameserver: failed to create test response for x.example.: "), 1u);
  }
  Message mixed = overTheWire(r.ReplyWithDNS(
      ctx, request(6, {{"x.example.", dnsmsg::TypeA}, {"x.example.", dnsmsg::TypeAAAA}})));
  // One usable answer is enough for success: the failed A question just leaves no record behind.
  EXPECT_EQ(mixed.Rcode(), dnsmsg::RcodeSuccess);
  ASSERT_EQ(mixed.Count(Section::Answer), 1u);
  EXPECT_EQ(mixed.At(Section::Answer, 0).Type(), dnsmsg::TypeAAAA);
}

TEST(ServerFailure, RepliesWithCodeTwoAndMessages) {
  Message req = request(99, {{"a.example.", dnsmsg::TypeA}, {"b.example.", dnsmsg::TypeA}});
  req.SetOpcode(dnsmsg::OpcodeQuery);
  Message reply = overTheWire(ServerFailure({"upstream down", ""}).ReplyWithDNS(ctx, req));
  EXPECT_EQ(reply.ID(), 99);
  EXPECT_EQ(reply.Rcode(), dnsmsg::RcodeServerFailure);
  EXPECT_EQ(reply.Count(Section::Question), 1u);
  EXPECT_EQ(reply.Count(Section::Answer), 0u);
  // Two messages go in and one record comes out, because the empty one is skipped.
  ASSERT_EQ(reply.Count(Section::Additional), 1u);
  EXPECT_EQ(reply.At(Section::Additional, 0).TXT(), std::vector<std::string>{"upstream down"});
  EXPECT_EQ(reply.At(Section::Additional, 0).Owner().String(), "info.gatewright.");
}

TEST(MakeMessageRecord, OwnerBySeverity) {
  struct Case {
    log::Severity level;
    const char* owner;
  };
  // Named levels shorten to a label of four letters, such as warn for WarningLevel. The values 0
  // and 7 match no named level and fall back to none.
  const std::vector<Case> cases = {
      {log::TraceLevel, "trac.gatewright."},
      {log::DebugLevel, "debu.gatewright."},
      {log::InfoLevel, "info.gatewright."},
      {log::WarningLevel, "warn.gatewright."},
      {log::ErrorLevel, "erro.gatewright."},
      {log::CriticalLevel, "crit.gatewright."},
      {static_cast<log::Severity>(0), "none.gatewright."},
      {static_cast<log::Severity>(7), "none.gatewright."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner);
    auto rr = MakeMessageRecord(c.level, "hello");
    ASSERT_TRUE(rr.has_value());
    EXPECT_EQ(rr->Owner().String(), c.owner);
    // A TTL of 0 asks resolvers not to cache the message, unlike the blocked addresses above,
    // which use 1.
    EXPECT_EQ(rr->TTL(), 0u);
    EXPECT_EQ(rr->Type(), dnsmsg::TypeTXT);
    EXPECT_EQ(rr->Class(), dnsmsg::ClassINET);
  }
}

TEST(AddMessagesToReply, MessagesComeBackIntact) {
  // A TXT string has a one-byte length and so holds at most 255 bytes; 300 bytes need two strings.
  // The cycling letters would reveal a lost or swapped piece.
  std::string long300;
  for (int i = 0; i < 300; i++) long300.push_back(static_cast<char>('a' + i % 26));
  const std::vector<std::string> msgs = {
      "first",
      "",
      "quote \" backslash \\ semicolon ; paren ( and \\\" escaped",
      long300,
      "second-to-last\nwith a line break",
  };
  Message reply = Message::ReplyTo(request(1, {{"q.example.", dnsmsg::TypeA}}));
  AddMessagesToReply(ctx, reply, log::InfoLevel, msgs);
  Message back = overTheWire(reply);
  ASSERT_EQ(back.Count(Section::Additional), 4u);
  std::vector<std::string> got;
  for (const auto& rr : back.Records(Section::Additional)) {
    EXPECT_EQ(rr.Owner().String(), "info.gatewright.");
    EXPECT_EQ(rr.TTL(), 0u);
    std::string joined;
    // A long message stays one record with several strings, so joining them without a separator
    // must restore the text.
    for (const auto& s : rr.TXT()) {
      EXPECT_LE(s.size(), 255u);
      joined += s;
    }
    got.push_back(joined);
  }
  EXPECT_EQ(got, (std::vector<std::string>{msgs[0], msgs[2], msgs[3], msgs[4]}));
  // The long message is msgs[3] but record 2, since the empty msgs[1] produced no record.
  EXPECT_EQ(back.At(Section::Additional, 2).TXT().size(), 2u);
}

TEST(Responder, ManyThreadsShareOneResponder) {
  ResponderFunc block = BlockIP({"shared"});
  Message req = request(3, {{"t.example.", dnsmsg::TypeA}});
  // Four threads add to this count, hence the atomic; 4 threads times 200 rounds must give 800.
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < 200; i++) {
        Message r = block.ReplyWithDNS(ctx, req);
        if (r.Count(Section::Answer) == 1 && r.Count(Section::Additional) == 1) ok++;
      }
    });
  }
  // The threads hold references to locals of this test, so they must end before the count is read
  // and the locals go away.
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 800);
}

}  // namespace
}  // namespace firewall::nameserver::nsutil
