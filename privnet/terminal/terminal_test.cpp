/*
 * Drives terminals by hand or in connected pairs and checks the units, operations and endings that
 * come out. A Probe makes one terminal without flow control, encryption or framing and decodes
 * what it sends upstream back into messages, while a Recorder installed as its extension notes why
 * it was abandoned. Two Wires join a pair of terminals for the count in both directions. The
 * started module, the operation types and the list of created operations belong to the whole
 * process, so they are reset between tests and rows. Upstream functions point into objects owned
 * by the test, so the workers have to be gone before those objects die.
 */
#include "privnet/terminal/terminal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.hpp"
#include "crypto/tools/tools.hpp"
#include "foundation/concurrency/select.hpp"
#include "foundation/formats/dsd/dsd.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/modules/shutdown_test.hpp"
#include "foundation/structs/serial.hpp"
#include "privnet/terminal/counter.hpp"
#include "privnet/terminal/module.hpp"
#include "privnet/terminal/testutil_test.hpp"
#include "foundation/utils/eventually_test.hpp"

namespace privnet::terminal {

// Reaches into a terminal's idle watchdog.
struct TerminalTestAccess {
  // The workers wait on ticks instead of a ticker from now on.
  static void SetIdleTicks(TerminalBase& t, Channel<TimePoint> ticks) {
    // A fresh generation has no ticker and a period of 0, so nothing but the caller's channel can
    // tick it.
    auto next = std::make_shared<TerminalBase::IdleTicks>();
    // The caller keeps its own handle to this channel and sends ticks through it later, so both
    // handles must refer to one queue.
    next->ticks = std::move(ticks);
    t.setIdleTicks(std::move(next));
  }
  // The interval between two ticks, a fifth of the timeout; 0 means that the watchdog is off.
  static Duration IdlePeriod(TerminalBase& t) { return t.idleTicks()->period; }
  static uint32_t IdleCounter(TerminalBase& t) { return t.idleCounter_.load(); }
};

namespace {

namespace cc = foundation::concurrency;
namespace dsd = foundation::formats::dsd;
namespace modules = foundation::modules;
namespace structs = foundation::structs;
using foundation::container::Slice;
using namespace std::chrono_literals;
using testing::C;
using testing::Hex;

using foundation::utils::testing::eventually;

// An operation that records what reaches it.
class RecOp final : public OpBase {
 public:
  explicit RecOp(std::string type = "test/rec") : type_(std::move(type)) {}
  Error Deliver(Container c) override {
    std::lock_guard g(mu_);
    // Hex text is stored instead of the container, so a test can compare a delivery with a literal
    // such as "61 62" after the container is consumed.
    delivered_.push_back(Hex(std::move(c)));
    return Error();
  }
  Error End(Error err) override {
    std::lock_guard g(mu_);
    // Each call is appended, not just the last one kept, so a test can tell an operation ended
    // once from one ended twice.
    ends_.push_back(err);
    return err;
  }
  std::string Type() const override { return type_; }
  std::vector<Error> Ends() {
    std::lock_guard g(mu_);
    return ends_;
  }
  std::vector<std::string> Delivered() {
    std::lock_guard g(mu_);
    return delivered_;
  }

 private:
  const std::string type_;
  std::mutex mu_;
  std::vector<std::string> delivered_;
  std::vector<Error> ends_;
};

// An operation whose End waits for release.
class BlockingOp final : public OpBase {
 public:
  explicit BlockingOp(cc::Signal release) : release_(std::move(release)) {}
  Error Deliver(Container) override { return Error(); }
  Error End(Error err) override {
    // Closed before the wait, so a test that sees it knows that the ending worker is now held
    // inside End.
    entered.Close();
    // Until the test closes release, this call occupies the terminal's single "end operation"
    // worker and later endings queue up behind it.
    release_.Wait();
    return err;
  }
  std::string Type() const override { return "test/block"; }
  cc::Signal entered;

 private:
  cc::Signal release_;
};

// What the test operation types created, process-wide.
struct Created {
  // Guards both lists: operations are created on a terminal's worker while the test thread reads.
  std::mutex mu;
  std::vector<std::shared_ptr<RecOp>> rec;
  std::vector<std::shared_ptr<CounterOp>> counters;
  // Returns a copy, so the caller can index and iterate without the lock while further operations
  // are added.
  std::vector<std::shared_ptr<RecOp>> Rec() {
    std::lock_guard g(mu);
    return rec;
  }
  std::vector<std::shared_ptr<CounterOp>> Counters() {
    std::lock_guard g(mu);
    return counters;
  }
  void Clear() {
    std::lock_guard g(mu);
    rec.clear();
    counters.clear();
  }
};

Created& created() {
  // Created on first use and not deleted, so a worker that still runs during process exit finds
  // the object intact.
  static auto* c = new Created();
  return *c;
}

// A started framework with the module "terminal" and the test operation
// types, registered before the start locks the registry.
modules::Module* testModule() {
  // The initialiser of a function-local static runs once per process, so tests in any order share
  // one started framework.
  static modules::Module* m = [] {
    crypto::InitComponent();
    modules::Framework* fw = modules::Framework::New();
    // Drops the log lines: many cases provoke errors on purpose.
    fw->SetLogSink([](modules::LogLevel, const std::string&) {});
    modules::Module* mod =
        detail::registerModule(*fw, false, [] { return std::shared_ptr<foundation::rng::Feeder>(); });
    detail::registerCounterOp();
    // Sees the counters created for a peer's init, not those a test constructs itself: the pair
    // test opens four clients and finds four counters here.
    detail::setCounterObserverForTesting([](std::shared_ptr<CounterOp> c) {
      std::lock_guard g(created().mu);
      created().counters.push_back(std::move(c));
    });
    // A registration is the type name, the permission a peer needs and the function that runs for
    // its init. This one hands back a live operation, which then stays in the terminal's map until
    // it is ended.
    RegisterOpType({"test/rec", NoPermission, [](std::shared_ptr<OpTerminal>, uint32_t, Container) {
                      auto op = std::make_shared<RecOp>();
                      std::lock_guard g(created().mu);
                      created().rec.push_back(op);
                      return OpRun{op, Error()};
                    }});
    // An OpRun with neither operation nor error means that the work is already complete; the peer
    // gets a stop without an error code.
    RegisterOpType({"test/once", NoPermission, [](std::shared_ptr<OpTerminal>, uint32_t, Container) {
                      return OpRun{};
                    }});
    // The type that needs a permission, for checking that an init is refused before the grant and
    // accepted after it.
    RegisterOpType({"test/expand", MayExpand,
                    [](std::shared_ptr<OpTerminal>, uint32_t, Container) {
                      return OpRun{std::make_shared<RecOp>("test/expand"), Error()};
                    }});
    // Has to come after the registrations above, since starting locks the registry and a type
    // registered later is ignored. An Error converts to true on failure, hence EXPECT_FALSE here
    // and throughout.
    EXPECT_FALSE(fw->Start());
    modules::testing::ShutdownAfterLastTest(fw);
    return mod;
  }();
  return m;
}

// An extension that records why the terminal was abandoned and can hold
// the abandon procedure in its finalize step.
class Recorder final : public TerminalExtension {
 public:
  // Holds the base strongly while the base refers back weakly, so the two do not keep each other
  // alive; whoever installs a Recorder has to keep it.
  explicit Recorder(std::shared_ptr<TerminalBase> base) : base_(std::move(base)) {}

  void Abandon(Error err) override {
    {
      std::lock_guard g(mu_);
      // Recorded before the abandoning flag is looked at, so later calls are listed too even
      // though they start nothing.
      abandons_.push_back(err);
      if (!firstAbandon_) firstAbandon_ = std::chrono::steady_clock::now();
    }
    cv_.notify_all();
    // The flag goes from clear to set once, so of several callers, perhaps on different threads,
    // just one starts the procedure.
    if (!base_->MarkAbandoning()) return;
    // The peer is told unless the error came from it. ErrMalformedData found locally gives true
    // and a stop is sent; an error parsed from the peer's own stop is external, gives false and is
    // not echoed back.
    base_->StartAbandonProcedure(err, !err || !err.IsExternal(), finalize);
  }
  // From here on the calls pass straight to the base, so an operation opened on the Recorder
  // behaves as if opened on the terminal itself.
  Context Ctx() const override { return base_->Ctx(); }
  void Flush() override { base_->Flush(); }
  std::string FmtID() const override { return base_->FmtID(); }
  void OpEnd(std::shared_ptr<Operation> op, Error err) override { base_->OpEnd(op, err); }
  Error OpInit(std::shared_ptr<Operation> op, Container data) override {
    return base_->OpInit(std::move(op), std::move(data));
  }
  Error OpSend(Operation& op, Container c, Duration timeout, bool high) override {
    return base_->OpSend(op, std::move(c), timeout, high);
  }

  // The first reason, once there is one.
  std::optional<Error> WaitAbandoned(Duration d = 20s) {
    std::unique_lock l(mu_);
    // The predicate is checked under the lock before waiting, so an abandonment that happened
    // earlier returns at once. An empty optional means that the time ran out.
    if (!cv_.wait_for(l, d, [&] { return !abandons_.empty(); })) return std::nullopt;
    return abandons_.front();
  }
  bool Abandoned() {
    std::lock_guard g(mu_);
    return !abandons_.empty();
  }
  std::optional<std::chrono::steady_clock::time_point> FirstAbandon() {
    std::lock_guard g(mu_);
    return firstAbandon_;
  }

  // Runs inside the abandon procedure after the terminal's stop was sent and before the context is
  // cancelled; a function that blocks here keeps the terminal in that state.
  std::function<void()> finalize;  // set before the terminal can be abandoned

 private:
  const std::shared_ptr<TerminalBase> base_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Error> abandons_;
  std::optional<std::chrono::steady_clock::time_point> firstAbandon_;
};

struct Msg {
  uint32_t id;
  MsgType type;
  std::string data;  // hex
  // Compares ID, type and data together, so one EXPECT_EQ checks a whole message.
  friend bool operator==(const Msg&, const Msg&) = default;
};

// Found by the test framework when a comparison fails, so a failure prints readable messages; the
// cast shows the type as a number.
std::ostream& operator<<(std::ostream& o, const Msg& m) {
  return o << "{" << m.id << " " << int(m.type) << " [" << m.data << "]}";
}

// The messages of one batch, up to the end of the list.
std::vector<Msg> parseBatch(Container c) {
  std::vector<Msg> out;
  while (c.Length() > 0) {
    auto len = c.GetNextN32();
    // A length of 0 marks the start of the padding and ends the list just as the receiver would
    // see it. Broken data also ends it, so a damaged batch shows up as missing messages.
    if (!len || *len == 0) break;
    // Cuts off exactly this message, so that after its ID and type are parsed the remainder is its
    // data. In 02 2a 61 the length 2 covers one byte of ID and type and one byte of data.
    auto m = c.GetAsContainer(*len);
    if (!m) break;
    auto idt = ParseIDType(*m);
    if (!idt) break;
    out.push_back({idt->id, idt->type, Hex(std::move(*m))});
  }
  return out;
}

// One terminal without flow control or framing, fed by hand; what it sends
// upstream is recorded unit by unit.
class Probe {
 public:
  struct Options {
    // Chooses the end: false opens a terminal, true accepts one from a peer's init. It also
    // decides which operation IDs belong to the terminal itself.
    bool remote = false;
    uint16_t padding = 0;
    SubmitControlType submit = SubmitControlPlain;
    bool cancelled = false;  // made with an ended context
    // When false, Start does nothing, and a case may queue messages first and start the workers
    // itself.
    bool workers = true;
  };

  explicit Probe(Options o) : workers_(o.workers) {
    auto [c, cancel] = cc::WithCancel(Context::Background());
    // Cancelled before the terminal is created, so it lives in an ended context from the
    // beginning.
    if (o.cancelled) cancel();
    ctx_ = c;
    cancel_ = cancel;
    TerminalOpts opts;
    // Without the flow queue there is no space field and no credit to wait for, so a recorded unit
    // is a batch exactly as the sender built and padded it.
    opts.FlowControl = FlowControlNone;
    opts.Padding = o.padding;
    opts.SubmitControl = o.submit;
    // Called from the terminal's workers and captures this, which is why the destructor has to
    // outwait them.
    UpstreamFunc up = [this](Container c, bool) {
      std::lock_guard g(mu_);
      // The bytes are copied out before returning, so the record does not depend on the container
      // afterwards.
      units_.push_back(c.CompileData().ToVector());
      cv_.notify_all();
      return Error();
    };
    if (o.remote) {
      // The probe plays the peer as well: it packs the same options into the init message that an
      // opening terminal would have sent.
      TerminalOpts peer = opts;
      auto init = peer.Pack();
      EXPECT_TRUE(init.has_value());
      // The missing identity is accepted here because these options do not ask for encryption. The
      // final false leaves out the terminal frame, so units can be parsed as plain message lists.
      auto r = TerminalBase::NewRemoteBaseTerminal(ctx_, 8, "probe", nullptr, std::move(*init), up,
                                                   false);
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      t = r->terminal;
    } else {
      auto r = TerminalBase::NewLocalBaseTerminal(ctx_, 8, "probe", nullptr, opts, up, false);
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      t = r->terminal;
    }
    // The probe's own pointer keeps the extension alive; the terminal has just a weak one and
    // would fall back to its own methods without it.
    ext = std::make_shared<Recorder>(t);
    t->SetTerminalExtension(ext);
  }
  ~Probe() {
    // Ends the terminal's context, which makes the workers return. This also runs when an
    // assertion left a case early.
    cancel_();
    // Workers hold the terminal and call back into this probe.
    EXPECT_TRUE(eventually([] { return testModule()->workerCount() == 0; }));
    // Endings and abandon procedures run as separate tasks beside the workers, and they too can
    // still call the upstream or the extension.
    EXPECT_TRUE(eventually([] { return testModule()->microTaskCount() == 0; }));
  }

  // Separate from the constructor so that a test can install idle ticks or an extension's finalize
  // step before a worker runs.
  void Start() {
    if (workers_) t->StartWorkers(testModule(), "probe");
  }

  Error Deliver(std::string_view hex) { return t->Deliver(C(hex)); }

  std::vector<std::vector<uint8_t>> Units() {
    std::lock_guard g(mu_);
    return units_;
  }
  bool WaitUnits(size_t n, Duration d = 20s) {
    std::unique_lock l(mu_);
    // Satisfied by n or more units, so a caller that expects an exact number has to compare the
    // size afterwards.
    return cv_.wait_for(l, d, [&] { return units_.size() >= n; });
  }
  // Every message sent so far, batch after batch.
  std::vector<Msg> Sent() {
    std::vector<Msg> out;
    for (auto& u : Units()) {
      // Units returns copies, so moving the bytes out of them leaves the recorded units untouched
      // for the next call.
      for (auto& m : parseBatch(Container::New({Slice(std::move(u))}))) out.push_back(m);
    }
    return out;
  }
  bool WaitSent(size_t n, Duration d = 20s) {
    auto end = std::chrono::steady_clock::now() + d;
    // Polls the decoded messages instead of waiting for units, because several messages may share
    // one batch and the number of units says little about them.
    while (Sent().size() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Lets the sender's 20 ms timer pass, so that nothing is still batched.
  std::vector<Msg> SentAfterAWhile() {
    // Four times the sender's longest wait, time enough on a machine that is not overloaded for a
    // held batch to leave.
    std::this_thread::sleep_for(80ms);
    return Sent();
  }

  std::shared_ptr<TerminalBase> t;
  std::shared_ptr<Recorder> ext;

 private:
  const bool workers_;
  Context ctx_;
  cc::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> units_;
};

std::string initMsg(uint32_t id, std::string_view type, std::string_view dataHex = "") {
  Container c = C(dataHex);
  // Built from the inside out: the data, then the type name with its length in front, then the
  // frame. For "test/rec" and no data that is 8 + 1 + 2 = 11 bytes.
  c.PrependAsBlock(Slice::Copy(type));
  MakeMsg(c, id, MsgTypeInit);
  return Hex(std::move(c));
}

std::string msg(uint32_t id, MsgType type, std::string_view dataHex = "") {
  Container c = C(dataHex);
  // Adds the length and the ID with its type in front of the data: for ID 40 and data 61 the
  // result is three bytes. Several results may be joined into one batch, with or without a space
  // between them.
  MakeMsg(c, id, type);
  return Hex(std::move(c));
}

// Opens the client side of "debug/count" on t.
std::shared_ptr<CounterOp> openCounter(const std::shared_ptr<OpTerminal>& t, CounterOpts o) {
  // The operation keeps the terminal it was opened on, so that it can send and end itself there.
  auto op = std::make_shared<CounterOp>(t, false, o);
  // The peer builds its side from these options, so both ends agree on how far each has to count.
  auto data = dsd::Dump(structs::Serial::Of(o), dsd::JSON);
  EXPECT_TRUE(data.has_value());
  Error err = t->OpInit(op, Container::New({Slice(std::move(*data))}));
  EXPECT_FALSE(err) << err.Message();
  // This side sends the numbers the server counts, so with ServerCountTo at 0 there is nothing to
  // start. It follows OpInit, which assigns the ID and queues the init ahead of the first number.
  if (!o.suppressWorker && o.ServerCountTo > 0) {
    EXPECT_FALSE(op->StartSender());
  }
  return op;
}

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testModule();
    // The created operations are process-wide; leftovers from an earlier test would falsify the
    // counts.
    created().Clear();
  }
  void TearDown() override {
    // Both this sink and the limit below are process-wide settings that cases change, so they are
    // put back even after a failed assertion.
    detail::setEntropySinkForTesting(nullptr);
    SetMaxPeerOperations(DefaultMaxPeerOperations);
  }
};

// One row: a probe made with the options, then the body.
struct Case {
  const char* name;
  Probe::Options opts;
  std::function<void(Probe&)> body;
};

TEST_F(TerminalTest, Cases) {
  struct Entropy {
    std::mutex mu;
    std::vector<std::string> fed;
  };
  // Shared with the sink, so the record stays alive for as long as the sink is installed, which is
  // beyond the end of the test body.
  auto entropy = std::make_shared<Entropy>();
  detail::setEntropySinkForTesting([entropy](std::span<const uint8_t> d, int64_t n) {
    std::lock_guard g(entropy->mu);
    // Keeps the bytes together with the amount of entropy claimed for them, as in "aa bb cc dd
    // (4)".
    entropy->fed.push_back(fmt::format("{} ({})", Hex(d), n));
  });
  auto fed = [entropy] {
    std::lock_guard g(entropy->mu);
    // Takes the record and leaves it empty, so the next look sees new entries alone.
    return std::exchange(entropy->fed, {});
  };
  auto fedSome = [entropy] {
    std::lock_guard g(entropy->mu);
    // Looks without taking, so it can be polled until something arrives and fed() still finds the
    // data.
    return !entropy->fed.empty();
  };
  // Sends a batch of n bytes: one data message of n - 2 bytes for op 40.
  auto sendBatchOf = [](Probe& p, size_t n) {
    auto op = newUnknownOp(40, "");
    // The frame costs one byte of length and one of ID and type: for n = 3 a single data byte
    // remains. The sum holds while the message length fits in one varint byte, as it does for the
    // sizes used here.
    std::vector<uint8_t> data(n - 2, 0x61);
    size_t before = p.Units().size();
    ASSERT_FALSE(p.t->OpSend(*op, Container::New({Slice(std::move(data))}), 0s, false));
    // Waiting for the unit before the next send keeps the messages from sharing a batch, which
    // would change the lengths being checked.
    ASSERT_TRUE(p.WaitUnits(before + 1));
  };

  const std::vector<Case> cases = {
      {"padding of 8: 3 -> 5, 16 -> 0, 21 -> 3",
       {.padding = 8},
       [&](Probe& p) {
         for (size_t n : {3, 16, 21}) sendBatchOf(p, n);
         auto units = p.Units();
         ASSERT_EQ(units.size(), 3u);
         // The batch of 3 bytes needs 5 more to reach 8; the first of them, at index 3, is the 00
         // that ends the list.
         EXPECT_EQ(units[0].size(), 8u);
         EXPECT_EQ(units[0][3], 0x00);
         // Already a multiple of 8, so no padding is added and no 00 follows; the list ends with
         // the data.
         EXPECT_EQ(units[1].size(), 16u);
         // 21 bytes grow by 3 to 24, and the padding starts at index 21.
         EXPECT_EQ(units[2].size(), 24u);
         EXPECT_EQ(units[2][21], 0x00);
         // The receiver stops at the 00 and feeds the rest as entropy.
         ASSERT_FALSE(p.Deliver("02 2a 61 00 aa bb cc dd"));
         ASSERT_TRUE(eventually(fedSome));
         EXPECT_EQ(fed(), std::vector<std::string>{"aa bb cc dd (4)"});
       }},
      {"padding of 1 adds nothing",
       {.padding = 1},
       [&](Probe& p) {
         // Every length is a multiple of 1, so the three sizes come out unchanged and without an
         // ending 00.
         for (size_t n : {3, 16, 21}) sendBatchOf(p, n);
         auto units = p.Units();
         ASSERT_EQ(units.size(), 3u);
         EXPECT_EQ(units[0].size(), 3u);
         EXPECT_EQ(units[1].size(), 16u);
         EXPECT_EQ(units[2].size(), 21u);
       }},
      {"a batch starting with a zero length holds no messages",
       {.remote = true},
       [&](Probe& p) {
         ASSERT_FALSE(p.Deliver("00 " + initMsg(8, "test/rec")));
         ASSERT_TRUE(eventually(fedSome));
         // What follows the 00 is a well-formed init, yet it counts as padding: its 11 bytes go to
         // the entropy pool and no operation is started.
         EXPECT_EQ(fed(), std::vector<std::string>{Hex(C(initMsg(8, "test/rec"))) + " (11)"});
         EXPECT_TRUE(created().Rec().empty());
         EXPECT_FALSE(p.ext->Abandoned());
         EXPECT_EQ(p.t->GetActiveOpCount(), 0u);
       }},
      {"a message longer than the batch abandons the terminal",
       {},
       [&](Probe& p) {
         // The length announces 5 bytes and 2 are left. Deliver still succeeds, since it just
         // hands over the batch; the handler finds the fault later and abandons the terminal.
         ASSERT_FALSE(p.Deliver("05 2a 61"));
         auto err = p.ext->WaitAbandoned();
         ASSERT_TRUE(err);
         EXPECT_TRUE(err->Is(ErrMalformedData()));
         EXPECT_EQ(err->Message(),
                   "failed to handle: malformed data: failed to get operation msg data (2/5 "
                   "bytes): container: not enough data to return");
         // The peer is told.
         ASSERT_TRUE(p.WaitSent(1));
         // The 8 here is the ID of the terminal, not of an operation, and 09 is the error code the
         // peer receives for malformed data.
         EXPECT_EQ(p.Sent().back(), (Msg{8, MsgTypeStop, "09"}));
       }},
      {"999 data messages for an unknown operation send nothing, the 1000th a stop",
       {},
       [&](Probe& p) {
         std::string batch;
         // One short of the limit, in a single batch, which the handler must pass over without an
         // answer.
         for (int i = 0; i < 999; ++i) batch += msg(40, MsgTypeData, "61") + " ";
         ASSERT_FALSE(p.Deliver(batch));
         EXPECT_TRUE(p.SentAfterAWhile().empty());
         ASSERT_FALSE(p.Deliver(msg(40, MsgTypeData, "61")));
         ASSERT_TRUE(p.WaitSent(1));
         // The 1000th message in a row triggers the stop, sent under the unknown operation's ID so
         // that the peer can end it.
         EXPECT_EQ(p.Sent(), std::vector<Msg>{(Msg{40, MsgTypeStop, "0c"})});
         // Another ID in between starts the count again.
         batch.clear();
         for (int i = 0; i < 999; ++i) batch += msg(40, MsgTypeData, "61") + " ";
         // Message 1000 goes to 48 and breaks the run, so the last one for 40 counts as the first
         // of a new run. Had 48 been 40, a second stop would have been sent.
         batch += msg(48, MsgTypeData, "61") + " " + msg(40, MsgTypeData, "61");
         ASSERT_FALSE(p.Deliver(batch));
         EXPECT_EQ(p.SentAfterAWhile().size(), 1u);
       }},
      {"the first operation of an opening terminal is 8",
       {},
       [&](Probe& p) {
         auto op = std::make_shared<RecOp>();
         ASSERT_FALSE(p.t->OpInit(op, C("aa")));
         // IDs step by 8, and an opening terminal uses those divisible by 8; the next operation
         // below gets 16.
         EXPECT_EQ(op->ID(), 8u);
         ASSERT_TRUE(p.WaitSent(1));
         // 08 is the length of the type name, then come the eight letters of "test/rec", then the
         // caller's data aa.
         EXPECT_EQ(p.Sent()[0], (Msg{8, MsgTypeInit, "08 74 65 73 74 2f 72 65 63 aa"}));
         auto next = std::make_shared<RecOp>();
         ASSERT_FALSE(p.t->OpInit(next, Container()));
         EXPECT_EQ(next->ID(), 16u);
       }},
      {"the first operation of an accepting terminal is 12",
       {.remote = true},
       [&](Probe& p) {
         auto op = std::make_shared<RecOp>();
         ASSERT_FALSE(p.t->OpInit(op, Container()));
         // 12 leaves 4 when divided by 8, while an opening terminal's IDs leave 0, so both ends
         // can number operations without asking each other.
         EXPECT_EQ(op->ID(), 12u);
         EXPECT_EQ(p.t->GetActiveOpCount(), 1u);
       }},
      {"an operation started while the terminal is being abandoned is refused",
       {},
       [&](Probe& p) {
         // The abandon procedure ends the operations it finds; one entered
         // after it looked would stay, unanswered, until the procedure gave
         // up waiting for it.
         ASSERT_TRUE(p.t->MarkAbandoning());
         auto op = std::make_shared<RecOp>();
         Error err = p.t->OpInit(op, C("aa"));
         EXPECT_TRUE(err.Is(ErrStopping())) << err.Message();
         // The refused operation must not remain in the map, because the abandon procedure waits
         // for the map to empty.
         EXPECT_EQ(p.t->GetActiveOpCount(), 0u);
         EXPECT_TRUE(p.SentAfterAWhile().empty());
       }},
      {"an unknown type is answered with stop 11",
       {.remote = true},
       [&](Probe& p) {
         ASSERT_FALSE(p.Deliver(initMsg(8, "nope")));
         ASSERT_TRUE(p.WaitSent(1));
         // The code 0b is 11. The refused init leaves no operation behind, as the count below
         // confirms.
         EXPECT_EQ(p.Sent(), std::vector<Msg>{(Msg{8, MsgTypeStop, "0b"})});
         EXPECT_EQ(p.t->GetActiveOpCount(), 0u);
       }},
      {"a type the terminal lacks the permission for is answered with stop 13",
       {.remote = true},
       [&](Probe& p) {
         ASSERT_FALSE(p.Deliver(initMsg(8, "test/expand")));
         ASSERT_TRUE(p.WaitSent(1));
         EXPECT_EQ(p.Sent(), std::vector<Msg>{(Msg{8, MsgTypeStop, "0d"})});
         // The grant affects inits handled afterwards; the refused operation 8 stays refused, so
         // the second try uses a new ID.
         p.t->GrantPermission(MayExpand);
         ASSERT_FALSE(p.Deliver(initMsg(16, "test/expand")));
         ASSERT_TRUE(eventually([&] { return p.t->GetActiveOpCount() == 1; }));
       }},
      {"an operation complete at once sends an empty stop",
       {.remote = true},
       [&](Probe& p) {
         ASSERT_FALSE(p.Deliver(initMsg(8, "test/once")));
         ASSERT_TRUE(p.WaitSent(1));
         EXPECT_EQ(p.Sent(), std::vector<Msg>{(Msg{8, MsgTypeStop, ""})});
       }},
      {"an init while abandoning is answered with stop 2",
       {.remote = true},
       [&](Probe& p) {
         cc::Signal release;
         // Stops the procedure before it cancels the context, so the workers still read and answer
         // while the terminal counts as abandoning.
         p.ext->finalize = [release] { release.Wait(); };
         p.ext->Abandon(Error());
         ASSERT_TRUE(p.WaitSent(1));  // the terminal's own stop
         ASSERT_FALSE(p.Deliver(initMsg(8, "test/rec")));
         ASSERT_TRUE(p.WaitSent(2));
         release.Close();
         // The second message, after the terminal's own stop: the init is answered although no
         // operation was created for it.
         EXPECT_EQ(p.Sent()[1], (Msg{8, MsgTypeStop, "02"}));
         EXPECT_TRUE(created().Rec().empty());
       }},
      {"a stop from the peer ends the operation, with no stop back",
       {},
       [&](Probe& p) {
         auto op = std::make_shared<RecOp>();
         ASSERT_FALSE(p.t->OpInit(op, Container()));
         // Both messages travel in one batch and are handled in order, so the data reaches the
         // operation before its end.
         ASSERT_FALSE(p.Deliver(msg(8, MsgTypeData, "61 62") + msg(8, MsgTypeStop, "72")));
         ASSERT_TRUE(eventually([&] { return p.t->GetActiveOpCount() == 0; }));
         EXPECT_EQ(op->Delivered(), std::vector<std::string>{"61 62"});
         ASSERT_EQ(op->Ends().size(), 1u);
         EXPECT_TRUE(op->Ends()[0].Is(ErrTryAgainLater()));
         // The external mark shows that the error came from the peer, and it is what keeps a stop
         // from being sent back.
         EXPECT_TRUE(op->Ends()[0].IsExternal());
         // The init leaves with the sender's next batch, which a busy
         // machine may hold past the while.
         ASSERT_TRUE(p.WaitSent(1));
         auto sent = p.SentAfterAWhile();
         // The stop that arrived is not answered, so the init sent at the beginning remains the
         // sole message.
         ASSERT_EQ(sent.size(), 1u);  // the init
         EXPECT_EQ(sent[0].type, MsgTypeInit);
       }},
      {"an empty stop reads as ErrStopping",
       {},
       [&](Probe& p) {
         auto op = std::make_shared<RecOp>();
         ASSERT_FALSE(p.t->OpInit(op, Container()));
         // A stop without an error code still has to give the operation a reason for its end.
         ASSERT_FALSE(p.Deliver(msg(8, MsgTypeStop)));
         ASSERT_TRUE(eventually([&] { return p.t->GetActiveOpCount() == 0; }));
         ASSERT_EQ(op->Ends().size(), 1u);
         EXPECT_TRUE(op->Ends()[0].Is(ErrStopping()));
         EXPECT_TRUE(op->Ends()[0].IsExternal());
       }},
      {"a second init for a live operation is dropped",
       {.remote = true},
       [&](Probe& p) {
         ASSERT_FALSE(p.Deliver(initMsg(8, "test/rec")));
         ASSERT_TRUE(eventually([&] { return p.t->GetActiveOpCount() == 1; }));
         auto live = p.t->GetActiveOp(8).first;
         // The data message follows the repeated init in the same batch, so once it was delivered
         // the init must already have been handled.
         ASSERT_FALSE(p.Deliver(initMsg(8, "test/rec") + msg(8, MsgTypeData, "61")));
         ASSERT_TRUE(eventually([&] { return created().Rec()[0]->Delivered().size() == 1; }));
         EXPECT_EQ(created().Rec().size(), 1u);
         // The same object as before: the repeated init did not replace the live operation, which
         // would have lost its state.
         EXPECT_EQ(p.t->GetActiveOp(8).first, live);
         EXPECT_TRUE(p.SentAfterAWhile().empty());
         EXPECT_FALSE(p.ext->Abandoned());
       }},
      {"an init for an ID of our own numbering is refused with stop 22",
       {.remote = true},
       [&](Probe& p) {
         // This end accepts peer IDs that leave 0 when divided by 8; 12 leaves 4 and belongs to
         // the operations it opens itself.
         ASSERT_FALSE(p.Deliver(initMsg(12, "test/rec")));
         ASSERT_TRUE(p.WaitSent(1));
         EXPECT_EQ(p.Sent(), std::vector<Msg>{(Msg{12, MsgTypeStop, "16"})});
         EXPECT_TRUE(created().Rec().empty());
       }},
      {"the peer's active operations are capped",
       {},
       [&](Probe& p) {
         SetMaxPeerOperations(2);
         auto own = std::make_shared<RecOp>();
         ASSERT_FALSE(p.t->OpInit(own, Container()));  // ours do not count
         // The peer of an opening terminal uses 12, 20, 28 and so on. With a limit of 2 the first
         // two are accepted and 28 is refused.
         ASSERT_FALSE(p.Deliver(initMsg(12, "test/rec") + initMsg(20, "test/rec") +
                                initMsg(28, "test/rec")));
         ASSERT_TRUE(p.WaitSent(2));
         // Message 0 is the init of the terminal's own operation, so the refusal comes second.
         EXPECT_EQ(p.Sent()[1], (Msg{28, MsgTypeStop, "72"}));
         // The two accepted from the peer plus the terminal's own, which the limit leaves out.
         EXPECT_EQ(p.t->GetActiveOpCount(), 3u);
         // One of them ends: room for the next.
         p.t->OpEnd(p.t->GetActiveOp(12).first, Error());
         // The ending runs in a worker and the place is free once the entry has left the map, so
         // this wait has to come before the next init.
         ASSERT_TRUE(eventually([&] { return p.t->GetActiveOpCount() == 2; }));
         ASSERT_FALSE(p.Deliver(initMsg(36, "test/rec")));
         ASSERT_TRUE(eventually([&] { return p.t->GetActiveOpCount() == 3; }));
       }},
      {"inits piling up endings end the terminal",
       {.remote = true},
       [&](Probe& p) {
         // An ending that does not return holds the worker.
         cc::Signal release;
         auto blocker = std::make_shared<BlockingOp>(release);
         ASSERT_FALSE(p.t->OpInit(blocker, Container()));
         p.t->OpEnd(blocker, Error());
         // Ensures that the blocker has been taken off the queue and now occupies the worker;
         // otherwise it could count as a waiting ending itself.
         ASSERT_TRUE(blocker->entered.WaitFor(20s));
         std::string batch;
         // 10001 refused inits: the first 10000 leave their endings waiting behind the blocker,
         // and the last one finds the queue full.
         for (uint32_t i = 1; i <= maxPendingEndings + 1; ++i) batch += initMsg(i * 8, "nope");
         ASSERT_FALSE(p.Deliver(batch));
         auto err = p.ext->WaitAbandoned(120s);  // slow under the sanitizers
         // Released before the assertion, so that the held worker can return even when the wait
         // failed.
         release.Close();
         ASSERT_TRUE(err);
         EXPECT_EQ(err->Message(),
                   "failed to handle: queue overflowed: 10000 operations are waiting to end");
       }},
      {"Abandon twice runs the procedure once",
       {},
       [&](Probe& p) {
         // Called on the base directly, past the Recorder, so this exercises the base's own guard
         // against a second run.
         p.t->Abandon(Error());
         p.t->Abandon(ErrTimeout());
         // Cancelling the context is the last step of the procedure, so the stop has been handed
         // on by then.
         ASSERT_TRUE(p.t->Ctx().Done().WaitFor(20s));
         ASSERT_TRUE(p.WaitSent(1));
         // One stop, and it is empty because the first call carried no error; the timeout of the
         // second call reaches nobody.
         EXPECT_EQ(p.SentAfterAWhile(), std::vector<Msg>{(Msg{8, MsgTypeStop, ""})});
       }},
      {"OpEnd twice ends and sends once",
       {},
       [&](Probe& p) {
         auto op = std::make_shared<RecOp>();
         ASSERT_FALSE(p.t->OpInit(op, Container()));
         p.t->OpEnd(op, ErrTimeout());
         // The first call may still be waiting or running in the worker when this one comes, and
         // it must not lead to a second End or a second stop.
         p.t->OpEnd(op, ErrTimeout());
         ASSERT_TRUE(eventually([&] { return p.t->GetActiveOpCount() == 0; }));
         EXPECT_EQ(op->Ends().size(), 1u);
         ASSERT_TRUE(p.WaitSent(2));
         auto sent = p.SentAfterAWhile();
         ASSERT_EQ(sent.size(), 2u);
         // The init went first; 3e is the code for the timeout given to OpEnd.
         EXPECT_EQ(sent[1], (Msg{8, MsgTypeStop, "3e"}));
       }},
      {"a failed OpInit leaves no active operation",
       {.submit = SubmitControlFair,
        .cancelled = true,
        // Nobody takes the message: the submit can only end with the context.
        .workers = false},
       [&](Probe& p) {
         auto op = std::make_shared<RecOp>();
         Error err = p.t->OpInit(op, Container());
         EXPECT_TRUE(err.Is(ErrStopping()));
         // The ID was assigned before the send failed, and the entry made under it has to be
         // removed again, as the next line checks.
         EXPECT_EQ(op->ID(), 8u);
         EXPECT_FALSE(p.t->GetActiveOp(8).second);
       }},
      {"a message too long for one segment is refused, the longest one is sent",
       {.padding = 8},
       [&](Probe& p) {
         auto op = newUnknownOp(40, "");
         // Room left by the framing, cut to whole multiples of the padding;
         // the op's frame is its length varint (2 bytes here) and id|type
         // (1 byte).
         const size_t room = (kMaxSegmentLength - kMaxFramingLength) / 8 * 8;
         EXPECT_EQ(p.t->MaxBatchLength(), room);
         // With the 3 bytes of frame this fills the room exactly, so no padding is added to it.
         const size_t longest = room - 3;
         // One byte more is refused to the caller at once. That a single unit appears in the end
         // shows that nothing of this message was queued.
         Error err = p.t->OpSend(*op, Container::New({Slice(std::vector<uint8_t>(longest + 1, 0x61))}),
                                 0s, false);
         EXPECT_TRUE(err.Is(ErrIncorrectUsage())) << err.Message();
         ASSERT_FALSE(p.t->OpSend(*op, Container::New({Slice(std::vector<uint8_t>(longest, 0x61))}),
                                  0s, false));
         ASSERT_TRUE(p.WaitUnits(1));
         auto units = p.Units();
         ASSERT_EQ(units.size(), 1u);
         EXPECT_LE(units[0].size() + kMaxFramingLength, kMaxSegmentLength);
       }},
      {"a batch is closed before a message would push it past one segment",
       {.workers = false},
       [&](Probe& p) {
         auto op = newUnknownOp(40, "");
         // Framed, this message is 20 bytes short of the limit, while the short one takes 30 + 2 =
         // 32 bytes. Each fits alone, but together they would be 12 bytes too long.
         const size_t big = kMaxSegmentLength - kMaxFramingLength - 3 - 20;
         // Queued before the sender runs: a short message that waits for
         // more, then one that fits alone but not with it.
         ASSERT_FALSE(p.t->OpSend(*op, Container::New({Slice(std::vector<uint8_t>(30, 0x62))}), 0s, false));
         ASSERT_FALSE(p.t->OpSend(*op, Container::New({Slice(std::vector<uint8_t>(big, 0x61))}), 0s, false));
         // Started after both messages are queued, so the sender meets them together and has to
         // decide where to cut.
         p.t->StartWorkers(testModule(), "probe");
         ASSERT_TRUE(p.WaitUnits(2));
         auto units = p.Units();
         ASSERT_EQ(units.size(), 2u);
         // A length under 128 takes one byte, so the short message has 2 bytes of frame; the long
         // one needs a length of two bytes and has 3.
         EXPECT_EQ(units[0].size(), 30u + 2);
         EXPECT_EQ(units[1].size(), big + 3);
       }},
      {"a number out of sequence ends a counter with ErrIntegrity",
       {},
       [&](Probe& p) {
         // Opened on the extension, so the counter's own calls pass through the Recorder. It has
         // no sender, and the one thing it can do is count what arrives.
         auto op = openCounter(p.ext, {.ClientCountTo = 3, .suppressWorker = true});
         ASSERT_FALSE(p.Deliver(msg(8, MsgTypeData, "01") + msg(8, MsgTypeData, "03")));
         ASSERT_TRUE(op->WaitFor(20s));
         ASSERT_TRUE(p.WaitSent(2));
         EXPECT_EQ(p.Sent()[1], (Msg{8, MsgTypeStop, "0e"}));
         // The counter is raised before it is compared: 01 makes it 1, then 03 raises it to 2,
         // which does not match 3. It therefore stands at 2 of 3 in the message below.
         EXPECT_EQ(op->ClientCounter(), 2u);
         ASSERT_TRUE(op->Err());
         EXPECT_EQ(op->Err().Message(), "counter op 8: did not finish counting (3<-2 0->0)");
       }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    created().Clear();
    // Made and destroyed within each row, and the destructor waits for the workers, so no row sees
    // those of the one before.
    Probe p(c.opts);
    p.Start();
    // A failed ASSERT inside the body returns from that function alone, so the remaining rows
    // still run.
    c.body(p);
  }
}

TEST_F(TerminalTest, IdleTimeoutCountsTicks) {
  Probe p({});
  Channel<TimePoint> ticks(1);
  // Installed before the workers start, so they wait on this channel from the first moment.
  TerminalTestAccess::SetIdleTicks(*p.t, ticks);
  p.Start();
  // Waits until the tick was counted, by whichever worker took it.
  auto tick = [&](uint32_t counted) {
    ASSERT_FALSE(ticks.Send(cc::Clock::now()));
    // Waiting for the count after each tick keeps ticks from overlapping and makes the exact
    // values below dependable.
    ASSERT_TRUE(eventually([&] { return TerminalTestAccess::IdleCounter(*p.t) == counted; }));
  };
  for (uint32_t i = 1; i <= 3; ++i) tick(i);
  ASSERT_FALSE(p.Deliver(msg(40, MsgTypeData, "61")));  // activity
  // A received batch sets the count back to 0 even though its message is for an unknown operation.
  ASSERT_TRUE(eventually([&] { return TerminalTestAccess::IdleCounter(*p.t) == 0; }));
  // Five ticks bring the counter to 5 and are still tolerated; the pause that follows gives a
  // premature abandonment time to show.
  for (uint32_t i = 1; i <= 5; ++i) tick(i);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(p.ext->Abandoned());
  // The sixth tick without activity is the one that abandons the terminal.
  ASSERT_FALSE(ticks.Send(cc::Clock::now()));
  auto err = p.ext->WaitAbandoned();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(ErrNoActivity()));
}

TEST_F(TerminalTest, IdleTimeoutFallsBetweenDAndOnePointTwoD) {
  {
    Probe p({});
    EXPECT_EQ(TerminalTestAccess::IdlePeriod(*p.t), 0s);  // never ticks
    // A fifth of 4 ns is 0 in integer arithmetic, and a period of 0 would stand for no watchdog at
    // all, so the value is refused.
    EXPECT_TRUE(p.t->SetTimeout(4ns).Is(ErrIncorrectUsage()));
    ASSERT_FALSE(p.t->SetTimeout(5min));
    EXPECT_EQ(TerminalTestAccess::IdlePeriod(*p.t), 1min);
  }

  constexpr Duration d = 500ms;
  Probe p({});
  p.Start();
  ASSERT_FALSE(p.t->SetTimeout(d));
  // Taken before the delivery, so the measured time includes handling the batch and cannot come
  // out shorter than the idle time.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(p.Deliver(msg(40, MsgTypeData, "61")));  // the last activity
  auto err = p.ext->WaitAbandoned();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(ErrNoActivity()));
  Duration idle = *p.ext->FirstAbandon() - t0;
  // Ticks come every 100 ms. The first after the activity falls within 100 ms, and the sixth is
  // 500 ms later, so the end lies between 500 and 600 ms.
  EXPECT_GE(idle, d);
  EXPECT_LE(idle, d * 6 / 5 + 250ms);  // scheduling slack
}

TEST_F(TerminalTest, WithoutTimeoutNeverIdle) {
  Probe p({});
  p.Start();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(p.ext->Abandoned());
}

// An exchange key published by a hub, and the trust store of the hub that
// holds its private half.
class KeyStore final : public crypto::TrustStore {
 public:
  explicit KeyStore(std::shared_ptr<crypto::Signet> key) : key_(std::move(key)) {}
  foundation::Result<std::shared_ptr<crypto::Signet>> GetSignet(std::string_view id,
                                                                bool recipient) override {
    // Serves the private key under its own ID. A request for a recipient's public key is answered
    // as not found, even with the right ID.
    if (recipient || id != key_->ID) return foundation::errors::Unexpected(crypto::ErrSignetNotFound());
    return key_;
  }

 private:
  std::shared_ptr<crypto::Signet> key_;
};

struct ExchangeKey {
  std::shared_ptr<hub::Hub> hub;
  std::shared_ptr<crypto::TrustStore> store;
};

ExchangeKey newExchangeKey() {
  auto tool = crypto::tools::Get("ECDH-X25519");
  EXPECT_TRUE(tool.has_value());
  auto priv = crypto::NewSignetBase(*tool);
  priv->ID = "exchange-key-1";
  EXPECT_FALSE(priv->GenerateKey());
  EXPECT_FALSE(priv->StoreKey());
  auto pub = priv->AsRecipient();
  EXPECT_TRUE(pub.has_value());
  // Writes the public key into the Key field, which is copied below into the hub's status.
  EXPECT_FALSE((*pub)->StoreKey());

  auto h = std::make_shared<hub::Hub>();
  h->ID = "peer-hub";
  h->Status = std::make_shared<hub::Status>();
  auto key = std::make_shared<hub::Key>();
  key->Scheme = "ECDH-X25519";
  key->Key = (*pub)->Key;
  // Valid for one hour from the hub clock's present time, in seconds, which is ample for a test.
  key->Expires =
      std::chrono::duration_cast<std::chrono::seconds>(hub::Now().time_since_epoch()).count() +
      3600;
  // Published under the ID of the private signet, the same ID the KeyStore compares when the
  // accepting terminal looks for the key.
  h->Status->Keys[priv->ID] = key;
  return {h, std::make_shared<KeyStore>(priv)};
}

TEST_F(TerminalTest, AcceptedEncryptedTerminalWaitsForTheFirstLetter) {
  ExchangeKey xk = newExchangeKey();
  TerminalOpts opts;
  opts.FlowControl = FlowControlNone;
  auto local = TerminalBase::NewLocalBaseTerminal(
      Context::Background(), 8, "a", xk.hub, opts, [](Container, bool) { return Error(); }, false);
  ASSERT_TRUE(local.has_value()) << local.error().Message();
  // The options did not ask for encryption; passing a hub turned it on, and the init message
  // carries that to the accepting end.
  EXPECT_TRUE(local->terminal->Opts().Encrypt);

  // Without the identity an encrypting terminal cannot be accepted.
  auto noIdentity = TerminalBase::NewRemoteBaseTerminal(
      Context::Background(), 8, "b", nullptr, local->initData,
      [](Container, bool) { return Error(); }, false);
  ASSERT_FALSE(noIdentity.has_value());
  EXPECT_EQ(noIdentity.error().Message(),
            "internal error: missing identity for setting up incoming encryption");

  std::mutex mu;
  std::vector<std::string> units;
  auto [ctx, cancel] = cc::WithCancel(Context::Background());
  auto remote = TerminalBase::NewRemoteBaseTerminal(
      ctx, 8, "b", xk.store, local->initData,
      [&](Container c, bool) {
        std::lock_guard g(mu);
        units.push_back(Hex(std::move(c)));
        return Error();
      },
      true);
  ASSERT_TRUE(remote.has_value()) << remote.error().Message();
  auto t = remote->terminal;
  t->StartWorkers(testModule(), "b");
  auto op = std::make_shared<RecOp>();
  // Succeeds because the message is merely queued; with no session yet it cannot be sealed and
  // sent.
  ASSERT_FALSE(t->OpInit(op, Container()));
  // Five times the longest batching delay, so the silence comes from the missing session and not
  // from a batch still being held.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard g(mu);
    EXPECT_TRUE(units.empty());
  }

  t->Abandon(Error());
  // Shorter than the 20 s the procedure grants to operations, so this also shows that the unsent
  // init does not keep the operation in the map.
  EXPECT_TRUE(t->Ctx().Done().WaitFor(5s));
  {
    std::lock_guard g(mu);
    // 01 is the length and 0b holds the terminal's ID 8 with the stop type. It goes out unsealed,
    // so it does not need a session.
    EXPECT_EQ(units, std::vector<std::string>{"01 0b"});  // the terminal's stop alone
  }
  cancel();
  // The upstream function refers to mu and units on this stack, so the workers must have returned
  // before the test does.
  EXPECT_TRUE(eventually([] { return testModule()->workerCount() == 0; }));
}

TEST_F(TerminalTest, BatchesLeaveRoomForEveryLayerBelow) {
  const size_t seg = kMaxSegmentLength, frame = kMaxFramingLength, space = kMaxSpaceFieldLength;
  ExchangeKey xk = newExchangeKey();
  struct Case {
    FlowControlType flow;
    uint16_t padding;
    bool encrypt;
    size_t want;  // 0: the options are refused
  };
  // The room is one segment less framing, space field and sealing, as they apply, cut down to a
  // multiple of the padding. A padding one byte above the room cuts it to 0 and is refused; a
  // padding equal to it leaves exactly one multiple.
  const Case cases[] = {
      {FlowControlNone, 0, false, seg - frame},
      {FlowControlDFQ, 0, false, seg - frame - space},
      {FlowControlDFQ, 8, false, (seg - frame - space) / 8 * 8},
      {FlowControlDFQ, 0, true, seg - frame - space - kMaxSealingOverhead},
      {FlowControlDFQ, 10000, false, 10000},
      {FlowControlNone, uint16_t(seg - frame), false, seg - frame},
      {FlowControlNone, uint16_t(seg - frame + 1), false, 0},
      {FlowControlDFQ, uint16_t(seg - frame - space + 1), false, 0},
      {FlowControlDFQ, 16000, true, 0},
      {FlowControlDFQ, 20000, false, 0},
  };
  auto up = [](Container, bool) { return Error(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("flow {} padding {} encrypt {}", int(c.flow), c.padding, c.encrypt));
    TerminalOpts opts;
    opts.FlowControl = c.flow;
    opts.Padding = c.padding;
    // Encryption is chosen by the hub here, so opts.Encrypt stays unset and has to be set by hand
    // for the peer's init.
    auto local = TerminalBase::NewLocalBaseTerminal(Context::Background(), 8, "a",
                                                    c.encrypt ? xk.hub : nullptr, opts, up, true);
    // The peer's init with the same options: refused alike.
    opts.Encrypt = c.encrypt;
    auto init = opts.Pack();
    ASSERT_TRUE(init.has_value());
    auto remote = TerminalBase::NewRemoteBaseTerminal(Context::Background(), 8, "b", xk.store,
                                                      std::move(*init), up, true);
    if (c.want == 0) {
      ASSERT_FALSE(local.has_value());
      ASSERT_FALSE(remote.has_value());
      // The accepting end checks again by itself, since the options come from the peer and need
      // not have been checked there.
      EXPECT_TRUE(remote.error().Is(ErrInvalidOptions()));
      EXPECT_EQ(remote.error().Message(),
                fmt::format("invalid options: padding of {} bytes leaves no room for a batch in "
                            "one segment",
                            c.padding));
      continue;
    }
    ASSERT_TRUE(local.has_value()) << local.error().Message();
    ASSERT_TRUE(remote.has_value()) << remote.error().Message();
    // Both ends reach the same limit from the same options, so either can take the longest batch
    // of the other.
    EXPECT_EQ(local->terminal->MaxBatchLength(), c.want);
    EXPECT_EQ(remote->terminal->MaxBatchLength(), c.want);
  }
}

TEST_F(TerminalTest, AnUpstreamThatRefusesAUnitEndsTheTerminal) {
  TerminalOpts opts;
  opts.FlowControl = FlowControlNone;
  auto [ctx, cancel] = cc::WithCancel(Context::Background());
  auto local = TerminalBase::NewLocalBaseTerminal(
      ctx, 8, "a", nullptr, opts,
      [](Container, bool) { return ErrIncorrectUsage().With("unit too long"); }, true);
  ASSERT_TRUE(local.has_value()) << local.error().Message();
  auto t = local->terminal;
  auto rec = std::make_shared<Recorder>(t);
  t->SetTerminalExtension(rec);
  t->StartWorkers(testModule(), "a");
  auto op = std::make_shared<RecOp>();
  // Reports no error, because the message is queued and the upstream refuses the unit later, in a
  // worker. The refusal therefore surfaces as the abandonment below.
  ASSERT_FALSE(t->OpInit(op, Container()));
  auto err = rec->WaitAbandoned();
  ASSERT_TRUE(err);
  // The refusal itself, or the sender's report of it.
  EXPECT_TRUE(err->Is(ErrIncorrectUsage())) << err->Message();
  EXPECT_NE(err->Message().find("unit too long"), std::string::npos) << err->Message();
  // The stop message is refused by the same upstream, and the procedure must still run to its end.
  EXPECT_TRUE(t->Ctx().Done().WaitFor(20s));
  cancel();
  EXPECT_TRUE(eventually([] { return testModule()->workerCount() == 0; }));
}

// Without flow control, a terminal that waits for its reader holds the
// layer below back at its queue size; one that never waits takes at least
// the mode's default size, whatever the peer asked, and then refuses the
// next unit at once.
TEST_F(TerminalTest, DeliveryWithoutFlowControlWaitsOrNeverWaits) {
  const size_t floor = DefaultSize(FlowControlNone);
  struct Case {
    std::string name;
    Delivery delivery;
    uint32_t size;
    size_t taken;  // units taken before the next one fails or waits
  };
  // A terminal that waits takes exactly the size asked for. One that never waits takes the larger
  // of that size and the default: 1 and 100 are raised to it, and five above it stays.
  const Case cases[] = {
      {"waits, size 1", Delivery::kWaits, 1, 1},
      {"waits, size 100", Delivery::kWaits, 100, 100},
      {"never waits, size 1", Delivery::kNeverWaits, 1, floor},
      {"never waits, size 100", Delivery::kNeverWaits, 100, floor},
      {"never waits, above the default", Delivery::kNeverWaits, uint32_t(floor + 5), floor + 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalOpts opts;
    opts.FlowControl = FlowControlNone;
    opts.FlowControlSize = c.size;
    auto init = opts.Pack();
    ASSERT_TRUE(init.has_value());
    auto [ctx, cancel] = cc::WithCancel(Context::Background());
    // Its workers never run: nothing reads the queue.
    auto remote = TerminalBase::NewRemoteBaseTerminal(
        ctx, 8, "b", nullptr, std::move(*init), [](Container, bool) { return Error(); }, true,
        c.delivery);
    ASSERT_TRUE(remote.has_value()) << remote.error().Message();
    auto t = remote->terminal;
    EXPECT_EQ(t->Opts().FlowControlSize, c.size);  // the options stay the peer's
    for (size_t i = 0; i < c.taken; ++i) ASSERT_FALSE(t->Deliver(C("01"))) << i;
    if (c.delivery == Delivery::kNeverWaits) {
      Error err = t->Deliver(C("01"));
      // The unit after a full queue fails at once instead of holding up the caller.
      EXPECT_TRUE(err.Is(ErrQueueOverflow())) << err.Message();
      cancel();
      // The queue is still full, yet an ended context takes precedence, so the caller learns that
      // the terminal is stopping.
      EXPECT_TRUE(t->Deliver(C("01")).Is(ErrStopping()));
      continue;
    }
    // The next one waits until the terminal ends.
    std::atomic<bool> returned{false};
    // Needs no lock: the thread writes it, and it is read after the join.
    Error err;
    std::thread deliver([&] {
      err = t->Deliver(C("01"));
      returned.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load());
    // Has to come before the join, because nothing reads the queue and just the end of the context
    // lets the waiting Deliver return.
    cancel();
    deliver.join();
    EXPECT_TRUE(err.Is(ErrStopping())) << err.Message();
  }
}

TEST_F(TerminalTest, KindNamesTheTerminalsType) {
  auto t = TerminalBase::NewLocalBaseTerminal(Context::Background(), 8, "a", nullptr, TerminalOpts(),
                                              [](Container, bool) { return Error(); }, true);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(TerminalKind(*t->terminal), "*terminal.TerminalBase");
}

TEST_F(TerminalTest, LocalEncryptionNeedsAHubWithAKey) {
  TerminalOpts opts;
  opts.Encrypt = true;
  auto up = [](Container, bool) { return Error(); };
  auto noHub = TerminalBase::NewLocalBaseTerminal(Context::Background(), 8, "a", nullptr, opts, up,
                                                  false);
  ASSERT_FALSE(noHub.has_value());
  // Without a hub there is no key to seal to, which is a mistake of the caller.
  EXPECT_TRUE(noHub.error().Is(ErrIncorrectUsage()));

  // A hub that has published nothing: here the call is proper but the hub is not ready.
  auto h = std::make_shared<hub::Hub>();
  auto noKey =
      TerminalBase::NewLocalBaseTerminal(Context::Background(), 8, "a", h, opts, up, false);
  ASSERT_FALSE(noKey.has_value());
  EXPECT_EQ(noKey.error().Message(), "hub not ready: failed to select signet of remote hub");
}

// One direction of a crane: units go into a queue, a thread unframes them
// and hands them to the other terminal.
class Wire {
 public:
  UpstreamFunc Func() {
    return [this](Container c, bool) {
      // Does not wait for room, so a stuck reader shows up as an upstream error and not as a
      // blocked sender.
      if (!q_.TrySend(std::move(c))) return ErrQueueOverflow();
      return Error();
    };
  }
  void Run(std::shared_ptr<TerminalBase> to) {
    th_ = std::thread([this, to] {
      while (true) {
        auto r = q_.Receive();
        // No item means that the queue was closed, which is how the thread ends.
        if (!r.item) return;
        Container c = std::move(*r.item);
        auto len = c.GetNextN32();
        // A failed step is carried on as a failed or empty result, so that the single check below
        // covers the length, the body and the ID.
        auto m = len ? c.GetAsContainer(*len) : foundation::Result<Container>(Container());
        auto idt = m ? ParseIDType(*m) : foundation::Result<IDType>();
        if (!len || !m || !idt) {
          ADD_FAILURE() << "bad frame";
          continue;
        }
        // The frame's type separates the terminal's own stop from data; a stop is not passed to
        // Deliver.
        if (idt->type == MsgTypeStop) {
          stops.fetch_add(1);
          auto e = ParseExternalError(m->CompileData().span());
          // Both branches give an error marked external, so the terminal ends without sending a
          // stop back. Data that cannot be read as an error counts as an unknown one.
          to->Abandon(e ? *e : ErrUnknownError().AsExternal());
        } else if (Error e = to->Deliver(std::move(*m))) {
          // Deliver leaves it to the layer below to end the terminal when it fails, and the wire
          // plays that part here.
          to->Abandon(e);
        }
      }
    });
  }
  void Close() {
    q_.Close();
    // The check covers a wire on which Run was not called and a second Close from the destructor.
    if (th_.joinable()) th_.join();
  }
  ~Wire() { Close(); }

  std::atomic<int> stops{0};  // terminal stop messages carried

 private:
  Channel<Container> q_{1 << 20};
  std::thread th_;
};

struct PairOpts {
  FlowControlType flow;
  uint16_t padding;
  bool encrypt;
};

TEST_F(TerminalTest, BackToBackCountBothWays) {
  // Flow control, padding and encryption with two values each, so eight rows.
  const PairOpts matrix[] = {
      {FlowControlDFQ, 0, false},  {FlowControlDFQ, 8, false},  {FlowControlDFQ, 0, true},
      {FlowControlDFQ, 8, true},   {FlowControlNone, 0, false}, {FlowControlNone, 8, false},
      {FlowControlNone, 0, true},  {FlowControlNone, 8, true},
  };
  for (const PairOpts& po : matrix) {
    SCOPED_TRACE(fmt::format("flow {} padding {} encrypt {}", int(po.flow), po.padding, po.encrypt));
    created().Clear();
    auto [ctx, cancel] = cc::WithCancel(Context::Background());
    {
      // Declared before the terminals, whose upstream functions point into them, and therefore
      // destroyed after them.
      Wire ab, ba;
      ExchangeKey xk = newExchangeKey();
      TerminalOpts opts;
      opts.FlowControl = po.flow;
      opts.Padding = po.padding;
      auto a = TerminalBase::NewLocalBaseTerminal(ctx, 8, "crane", po.encrypt ? xk.hub : nullptr,
                                                  opts, ab.Func(), true);
      ASSERT_TRUE(a.has_value()) << a.error().Message();
      // Made from the init the other end produced, so the options, encryption included, reach it
      // the way they would between hubs.
      auto b = TerminalBase::NewRemoteBaseTerminal(ctx, 8, "crane", xk.store, a->initData,
                                                   ba.Func(), true);
      ASSERT_TRUE(b.has_value()) << b.error().Message();
      EXPECT_EQ(b->opts.Encrypt, po.encrypt);
      std::shared_ptr<TerminalBase> ta = a->terminal, tb = b->terminal;
      // Each wire delivers to the end opposite its sender: ab carries what ta sends and hands it
      // to tb.
      ab.Run(tb);
      ba.Run(ta);
      ta->StartWorkers(testModule(), "a");
      tb->StartWorkers(testModule(), "b");

      // Two operations from each end at once, one of them counting one way, so both numberings and
      // both directions share the pair.
      std::vector<std::shared_ptr<CounterOp>> clients = {
          openCounter(ta, {.ClientCountTo = 300, .ServerCountTo = 200}),
          openCounter(tb, {.ClientCountTo = 150, .ServerCountTo = 250, .Flush = true}),
          openCounter(ta, {.ClientCountTo = 3}),
          openCounter(tb, {.ClientCountTo = 20, .ServerCountTo = 20, .Wait = 1000000}),
      };
      EXPECT_EQ(clients[0]->ID(), 8u);
      EXPECT_EQ(clients[1]->ID(), 12u);
      for (auto& c : clients) {
        ASSERT_TRUE(c->WaitFor(30s)) << "client " << c->ID();
        // The message is evaluated when the expectation fails, so a finished counter has to have
        // no error at all.
        EXPECT_FALSE(c->Err()) << c->Err().Message();
      }
      EXPECT_EQ(clients[2]->ClientCounter(), 3u);
      EXPECT_EQ(clients[2]->ServerCounter(), 0u);
      auto servers = created().Counters();
      // One counter per client, created by the opposite end for the init it received.
      ASSERT_EQ(servers.size(), 4u);
      for (auto& s : servers) {
        ASSERT_TRUE(s->WaitFor(30s)) << "server " << s->ID();
        EXPECT_FALSE(s->Err()) << s->Err().Message();
      }
      // Endings run in a worker after the counters have finished, so the maps empty a little
      // later.
      ASSERT_TRUE(eventually([&] {
        return ta->GetActiveOpCount() == 0 && tb->GetActiveOpCount() == 0;
      }));

      // Ending one end ends the other through its stop message.
      ta->Abandon(Error());
      EXPECT_TRUE(ta->Ctx().Done().WaitFor(20s));
      EXPECT_TRUE(tb->Ctx().Done().WaitFor(20s));
      // The end that was told sends no stop back.
      EXPECT_EQ(ab.stops.load(), 1);
      // tb was abandoned with an external error, and answering it would send stops back and forth.
      EXPECT_EQ(ba.stops.load(), 0);
      cancel();
      // Has to hold before this block closes, since a running worker could still send into a wire.
      EXPECT_TRUE(eventually([] { return testModule()->workerCount() == 0; }));
      EXPECT_TRUE(eventually([] { return testModule()->microTaskCount() == 0; }));
    }
  }
}

TEST_F(TerminalTest, RegistryAndModule) {
  // The test types were registered before the module started.
  EXPECT_TRUE(opRegistryLocked());
  EXPECT_TRUE(lookupOpType("test/rec").has_value());
  RegisterOpType({"test/late", NoPermission, nullptr});
  // The registration above came after the start and was ignored, so the type is not found and its
  // null function cannot be called.
  EXPECT_FALSE(lookupOpType("test/late").has_value());
  EXPECT_EQ(module(), testModule());
  EXPECT_EQ(newUnknownOp(8, "")->Type(), "unknown");
  EXPECT_EQ(newUnknownOp(8, "x")->Deliver(Container()).Message(),
            "incorrect usage: unknown op shim cannot receive");
}

}  // namespace
}  // namespace privnet::terminal
