// The notifications through the WebSocket database API, with the real
// modules ("database", "config", "notifications", "api") of a host: a user
// answers and deletes a notification while its poster posts it again, and a
// subscriber watches. Whatever wins, the re-post stays reachable when the
// answer lost, and what the subscriber saw last of a key is what the
// registry holds.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "foundation/api/api.hpp"
#include "foundation/api/auth.hpp"
#include "foundation/api/module.hpp"
#include "foundation/config/module.hpp"
#include "foundation/config/values.hpp"
#include "foundation/database/dbmodule/dbmodule.hpp"
#include "foundation/dataroot/dataroot.hpp"
#include "foundation/json/nlohmann.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/modules/shutdown_test.hpp"
#include "foundation/notifications/module.hpp"
#include "foundation/notifications/notifications.hpp"
#include "foundation/utils/eventually_test.hpp"
#include "foundation/utils/freeport_test.hpp"
#include "foundation/utils/tempdir_test.hpp"

#include <nlohmann/json.hpp>

namespace foundation::notifications {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using utils::testing::eventually;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kScale = 10;
#else
constexpr int kScale = 1;
#endif

constexpr const char* kKey = "wskey";

// The host: started once per process, on first use.
struct Host {
  static Host& Get() {
    static auto* h = new Host();  // module threads may outlive any test
    return *h;
  }
  uint16_t port = 0;
  modules::Framework* fw = nullptr;
  Error startErr;

 private:
  Host() {
    log::InitComponent();
    modules::InitComponent();
    config::InitComponent();
    api::InitComponent();
    InitComponent();
    if (Error err = dataroot::Initialize(utils::testing::makeTempDir("notify-ws"), 0755)) {
      startErr = err;
      return;
    }
    port = utils::testing::freePort();
    api::detail::setFlagsForTesting(fmt::format("127.0.0.1:{}", port), false);
    fw = modules::Framework::New();
    fw->SetLogSink([](modules::LogLevel, const std::string&) {});
    fw->SetFailureUpdateNotifyFunc(&detail::mirrorModuleStatus);
    database::dbmodule::RegisterModule(*fw);
    config::detail::registerModule(*fw);
    fw->Register("base", nullptr, nullptr, nullptr, {"database", "config"});
    detail::registerModule(*fw);
    api::detail::registerModule(*fw);
    startErr = fw->Start();
    modules::testing::ShutdownAfterLastTest(fw);
    if (startErr) return;
    if (!utils::testing::waitAccepting(port)) {
      startErr = errors::New("the API server does not accept connections");
      return;
    }
    startErr = config::SetConfigOption(
        "core/apiKeys",
        structs::Value(std::vector<std::string>{std::string(kKey) + "?read=admin&write=admin"}));
    if (!startErr) api::UpdateAPIKeys();
  }
};

// A client of the WebSocket database API (Boost.Beast's), one thread at a
// time.
class Client {
 public:
  explicit Client(uint16_t port) : ws_(ioc_) {
    tcp::resolver resolver(ioc_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::authorization, std::string("Bearer ") + kKey);
    }));
    ws_.handshake("127.0.0.1", "/api/database/v1");
  }
  ~Client() {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }
  void Send(const std::string& msg) {
    ws_.text(true);
    ws_.write(asio::buffer(msg));
  }
  // The next message; "" once the connection ended.
  std::string Read() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) return "";
    return beast::buffers_to_string(buf.data());
  }
  // The replies of ops (by operation ID) that end them ("success", "error",
  // "done"), with everything else they sent before.
  std::map<std::string, std::vector<std::string>> Await(std::vector<std::string> ops) {
    std::map<std::string, std::vector<std::string>> got;
    size_t open = ops.size();
    while (open > 0) {
      std::string msg = Read();
      if (msg.empty()) break;
      const std::string op = msg.substr(0, msg.find('|'));
      got[op].push_back(msg);
      const std::string rest = msg.substr(op.size() + 1);
      if (rest.starts_with("success") || rest.starts_with("error") || rest.starts_with("done")) {
        --open;
      }
    }
    return got;
  }

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
};

// What a subscriber saw last of a key.
struct Seen {
  std::string type;  // "ok" (listed), "new", "upd" or "del"
  std::string guid, state, title;
};

// A subscriber of "notifications:all/" on a connection of its own. It is
// ready once the server subscribed it: a "qsub" subscribes before it lists
// what is there, and ends the list with "done". Sync waits until
// everything pushed before it was seen: it posts the notification "marker"
// with a fresh count and waits for it, which the database hands over after
// every change announced before it.
class Subscriber {
 public:
  explicit Subscriber(uint16_t port) : client_(port) {
    client_.Send("s|qsub|query notifications:all/");
    reader_ = std::thread([this] { read(); });
    std::unique_lock l(mu_);
    cv_.wait_for(l, 60s, [&] { return listed_; });
  }
  bool Ready() {
    std::lock_guard l(mu_);
    return listed_;
  }
  ~Subscriber() {
    // Ends the subscription: the server answers "done", the reader ends.
    client_.Send("s|cancel");
    reader_.join();
  }
  bool Sync() {
    const std::string count = std::to_string(++marks_);
    NotifyInfo("marker", "Marker", count);
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 60s, [&] { return lastMarker_ == count; });
  }
  std::optional<Seen> Last(const std::string& eventID) {
    std::lock_guard l(mu_);
    auto it = last_.find("notifications:all/" + eventID);
    if (it == last_.end()) return std::nullopt;
    return it->second;
  }

 private:
  void read() {
    for (;;) {
      std::string msg = client_.Read();
      if (msg.empty()) return;
      if (msg == "s|done") {
        // The first ends the list, the second the subscription.
        {
          std::lock_guard l(mu_);
          if (std::exchange(listed_, true)) return;
        }
        cv_.notify_all();
        continue;
      }
      // s|<type>|<key>[|J<record>]
      size_t a = msg.find('|'), b = msg.find('|', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      const std::string type = msg.substr(a + 1, b - a - 1);
      if (type != "ok" && type != "new" && type != "upd" && type != "del") continue;
      size_t c = msg.find('|', b + 1);
      const std::string key = msg.substr(b + 1, c == std::string::npos ? c : c - b - 1);
      Seen seen{type, "", "", ""};
      if (c != std::string::npos && msg.size() > c + 2) {
        auto j = json::Parse(std::string_view(msg).substr(c + 2));
        if (j) {
          seen.guid = j->value("GUID", "");
          seen.state = j->value("State", "");
          seen.title = j->value("Title", "");
        }
      }
      {
        std::lock_guard l(mu_);
        last_[key] = seen;
        if (key == "notifications:all/marker" && type != "del") {
          auto j = json::Parse(std::string_view(msg).substr(c + 2));
          if (j) lastMarker_ = j->value("Message", "");
        }
      }
      cv_.notify_all();
    }
  }

  Client client_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Seen> last_;  // guarded by mu_
  std::string lastMarker_;            // guarded by mu_
  bool listed_ = false;               // guarded by mu_
  int marks_ = 0;
};

// The registry's notification of eventID as a subscriber should have seen
// it last; "del" when none is registered.
Seen registered(const std::string& eventID) {
  auto [n, ok] = getNotification(eventID);
  if (!ok) return Seen{"del", "", "", ""};
  n->Lock();
  Seen s{n->isDeleted() ? "del" : "upd", n->GUID, n->State, n->Title};
  n->Unlock();
  return s;
}

// Whether the subscriber's last event of eventID agrees with the registry.
std::string disagreement(Subscriber& sub, const std::string& eventID) {
  const Seen want = registered(eventID);
  auto got = sub.Last(eventID);
  if (!got) return "nothing seen, registry: " + want.type + " " + want.title;
  const bool gotShown = got->type != "del", wantShown = want.type != "del";
  if (gotShown != wantShown ||
      (wantShown && (got->guid != want.guid || got->state != want.state))) {
    return fmt::format("seen {} {} {} {}, registry {} {} {} {}", got->type, got->title, got->state,
                       got->guid, want.type, want.title, want.state, want.guid);
  }
  return "";
}

// Spins for us microseconds.
void spin(int us) {
  auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
  while (std::chrono::steady_clock::now() < end) {
  }
}

std::string answer(const std::string& op, const std::string& eventID) {
  return fmt::format(
      R"({}|update|notifications:all/{}|J{{"EventID":"{}","SelectedActionID":"yes"}})", op, eventID,
      eventID);
}

class NotificationsWebSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    host = &Host::Get();
    ASSERT_FALSE(host->startErr) << host->startErr.Message();
  }
  Host* host = nullptr;
};

// The user answers a question while its poster posts the notification
// again under the event ID: from the action function the answer starts (a
// question followed by its progress), or from another thread right after
// the answer was sent. The re-post stays registered, listed, readable and
// deletable through the API, and the subscriber sees it last.
TEST_F(NotificationsWebSocket, AnswerNeverReplacesARepost) {
  Client writer(host->port);
  Subscriber sub(host->port);
  ASSERT_TRUE(sub.Ready());
  const std::string id = "question";
  struct Case {
    std::string name;
    bool fromAction;
  };
  for (const Case& c : {Case{"re-posted by the action", true}, Case{"re-posted beside", false}}) {
    SCOPED_TRACE(c.name);
    const int rounds = 200 / kScale;
    std::vector<std::string> bad;
    for (int i = 0; i < rounds; ++i) {
      std::shared_ptr<std::atomic<Notification*>> repost =
          std::make_shared<std::atomic<Notification*>>(nullptr);
      NotificationPtr again;
      std::mutex againMu;
      auto post = [&] {
        auto n = NotifyInfo(id, "Progress", "Working on it");
        std::lock_guard l(againMu);
        again = n;
        repost->store(n.get());
      };
      auto q = NotifyInfo(id, "Question", "Go on?", {Action{"yes", "Yes", "", {}}});
      if (c.fromAction) {
        q->SetActionFunction([post](const concurrency::Context&, Notification&) -> Error {
          post();
          return {};
        });
      }
      const std::string op = "a" + std::to_string(i);
      writer.Send(answer(op, id));
      std::thread beside;
      if (!c.fromAction) {
        beside = std::thread([&, i] {
          spin(i % 200);
          post();
        });
      }
      auto replies = writer.Await({op});
      if (beside.joinable()) beside.join();
      ASSERT_TRUE(eventually([&] { return repost->load() != nullptr; }));
      NotificationPtr n;
      {
        std::lock_guard l(againMu);
        n = again;
      }
      ASSERT_TRUE(sub.Sync());
      std::string what;
      if (getNotification(id).first != n) what += " re-post not registered;";
      // Listed and readable through the API.
      writer.Send("g" + std::to_string(i) + "|query|query notifications:all/" + id);
      auto listed = writer.Await({"g" + std::to_string(i)});
      auto lines = listed["g" + std::to_string(i)];
      if (lines.size() != 2 || lines[0].find(n->GUID) == std::string::npos) {
        what += " not listed;";
      }
      if (auto d = disagreement(sub, id); !d.empty()) what += " subscriber: " + d + ";";
      // Deletable through the API: the poster waiting for it sees it end.
      auto gone = n->Expired();
      writer.Send("d" + std::to_string(i) + "|delete|notifications:all/" + id);
      auto deleted = writer.Await({"d" + std::to_string(i)});
      if (!gone.WaitFor(10s)) what += " not deletable;";
      ASSERT_TRUE(sub.Sync());
      if (auto d = disagreement(sub, id); !d.empty()) what += " after delete: " + d + ";";
      if (!what.empty()) bad.push_back(fmt::format("round {}:{}", i, what));
      (void)replies;
      (void)deleted;
    }
    EXPECT_TRUE(bad.empty()) << bad.size() << " of " << rounds << " rounds, first "
                             << (bad.empty() ? "" : bad.front());
  }
}

// Answer, delete and re-post of a few notifications at once: the answers
// and deletes through the API (running side by side on the server), the
// re-posts from the poster's thread at shifting moments. Whatever the
// order, the subscriber's last event of every key matches the registry: no
// update after a delete of the notification shown, no delete of a newer
// notification that stays registered.
TEST_F(NotificationsWebSocket, SubscriberEndsWithTheRegistrysState) {
  Client writer(host->port);
  Subscriber sub(host->port);
  ASSERT_TRUE(sub.Ready());
  constexpr int kKeys = 4;
  const int rounds = 500 / kScale;
  std::vector<std::string> bad;
  int races = 0;
  for (int i = 0; i < rounds; ++i) {
    std::vector<std::string> ids;
    for (int k = 0; k < kKeys; ++k) {
      ids.push_back(fmt::format("race-{}", k));
      auto q = NotifyInfo(ids.back(), "Question", "Go on?", {Action{"yes", "Yes", "", {}}});
      // A handed-over answer takes longer between its unlock and its save.
      q->SetActionFunction([](const concurrency::Context&, Notification&) { return Error(); });
    }
    std::barrier<> go(2);
    std::thread poster([&] {
      go.arrive_and_wait();
      for (int k = 0; k < kKeys; ++k) {
        spin((i * 7 + k * 31) % 150);
        NotifyInfo(ids[k], "Again", "Posted again");
      }
    });
    std::vector<std::string> ops;
    go.arrive_and_wait();
    for (int k = 0; k < kKeys; ++k) {
      const std::string a = fmt::format("a{}-{}", i, k), d = fmt::format("d{}-{}", i, k);
      // Now the answer first, now the delete.
      if ((i + k) % 2 == 0) {
        writer.Send(answer(a, ids[k]));
        writer.Send(d + "|delete|notifications:all/" + ids[k]);
      } else {
        writer.Send(d + "|delete|notifications:all/" + ids[k]);
        writer.Send(answer(a, ids[k]));
      }
      ops.push_back(a);
      ops.push_back(d);
    }
    (void)writer.Await(ops);
    poster.join();
    ASSERT_TRUE(sub.Sync());
    for (const auto& id : ids) {
      ++races;
      if (auto d = disagreement(sub, id); !d.empty()) {
        bad.push_back(fmt::format("round {} {}: {}", i, id, d));
      }
    }
  }
  EXPECT_TRUE(bad.empty()) << bad.size() << " of " << races << " keys, first "
                           << (bad.empty() ? "" : bad.front());
}

}  // namespace
}  // namespace foundation::notifications
