/*
 * Checks how SocketClientManager delivers queued messages to WebSocket connections and reports
 * clients coming and going. The Harness owns a distributor of client events with one subscriber, a
 * message queue, the manager and a thread running ProcessSocketMessages on that queue. Each
 * HandleClient runs on its own thread against a FakeWsConnection. Tests observe only what the
 * manager does from outside: frames written, log entries counted, events published, connections
 * closed. They wait on these with WaitUntil bounded by kLimit instead of sleeping. The last test
 * puts the manager behind AddSocketRoutes to check how the upgrade route answers and hands the
 * connection over.
 */
#include "web/socket_client_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_ws_connection.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "web/router.hpp"
#include "web/socket_routes.hpp"

namespace agent::web {
namespace {

using namespace std::chrono_literals;
using agent::test::CaptureCore;
using agent::test::WaitUntil;
using fakes::FakeWsConnection;
using Event = SocketClientEventMessage;

constexpr auto kLimit = 10s; // generous limit for anything the tests wait on

// A manager with its processing thread, a subscriber on its client events and capturing logs.
// Every thread it starts is joined by Stop (or the destructor).
class Harness {
public:
  // Members initialize in declaration order: log_, distrib_, events_, queue_, then mgr_. The
  // subscriber therefore exists before the manager, and no client event can be published unseen.
  explicit Harness(std::chrono::milliseconds rejoinWindow = 60s, bool ignoreDebug = false)
      : log_(std::make_shared<CaptureCore>()), distrib_(NewDistributor<Event>()),
        events_(distrib_->AddSubscriber()),
        mgr_(std::make_unique<SocketClientManager>(distrib_, true,
                                                   Logger(log_).With({{"src", "SOCKET"}}),
                                                   ignoreDebug, rejoinWindow, 300ms)) {
    // Started in the body, after every member exists, because the thread uses mgr_ and queue_.
    // Stop relies on this call returning once queue_ is closed.
    processor_ = std::thread([this] { mgr_->ProcessSocketMessages(queue_); });
  }
  ~Harness() { Stop(); }

  // Resets the manager, ends the processing and joins every handler.
  void Stop() {
    // Guards against a second run, because the destructor calls Stop again and joining a
    // std::thread twice throws std::system_error.
    if (stopped_) return;
    stopped_ = true;
    // Reset comes first so the handler threads, which block while serving their connections, can
    // end. Then the queue is closed and every thread is joined.
    mgr_->Reset();
    queue_.Close();
    processor_.join();
    for (auto& h : handlers_)
      h.thread.join();
  }

  // Runs HandleClient on a thread of its own; returns the handler's index.
  size_t StartHandler(const std::string& id, std::shared_ptr<FakeWsConnection> conn) {
    // The flag lives behind a shared_ptr because push_back may move the HandlerThread when the
    // vector grows. The thread keeps its own copy instead of a reference into the vector.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    handlers_.push_back({std::thread([this, id, conn, ended] {
                           mgr_->HandleClient(id, conn);
                           ended->store(true);
                         }),
                         ended});
    return handlers_.size() - 1;
  }
  // A new connection for id, returned once it is registered.
  std::shared_ptr<FakeWsConnection> Connect(const std::string& id) {
    auto conn = std::make_shared<FakeWsConnection>();
    StartHandler(id, conn);
    // Expects the very next event to be this id's Registered. Connections are therefore opened one
    // at a time, each waiting for its own event.
    auto ev = NextEvent();
    EXPECT_TRUE(ev && ev->ClientId == id && ev->Event == SocketClientEvent::Registered);
    return conn;
  }
  bool WaitHandlerEnded(size_t i) const {
    return WaitUntil([&] { return handlers_[i].ended->load(); }, kLimit);
  }

  void Send(const std::string& clientId, const std::string& type,
            nlohmann::ordered_json data = nullptr, int64_t ts = 1) {
    // TrySend fails if the queue, which holds 1000 messages, is full or closed, and the assertion
    // ends the test in that case.
    ASSERT_TRUE(queue_.TrySend(SocketMessage{clientId, SocketMessageData{type, data, ts}}));
  }

  std::optional<Event> NextEvent() const {
    Event ev;
    // Any result other than a value, such as the deadline passing after kLimit, yields nullopt,
    // which the callers treat as a failure.
    if (events_.RecvUntil(Context(), Clock::now() + kLimit, ev) != RecvStatus::Value)
      return std::nullopt;
    return ev;
  }
  // The events published so far, without waiting.
  std::vector<Event> TakeEvents() const {
    std::vector<Event> out;
    // TryRecv does not block, so this drains only the events already published.
    while (auto ev = events_.TryRecv())
      out.push_back(*ev);
    return out;
  }

  SocketClientManager& mgr() { return *mgr_; }
  CaptureCore& log() { return *log_; }

private:
  struct HandlerThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::shared_ptr<CaptureCore> log_;
  std::shared_ptr<Distributor<Event>> distrib_;
  Chan<Event> events_;
  // Capacity 1000 is far above what any test sends, so Send never fails for lack of room.
  Chan<SocketMessage> queue_{1000};
  std::unique_ptr<SocketClientManager> mgr_;
  std::thread processor_;
  std::vector<HandlerThread> handlers_;
  bool stopped_ = false;
};

// The "msgType" of every frame written to a connection.
std::vector<std::string> types(const FakeWsConnection& c) {
  std::vector<std::string> out;
  for (const auto& f : c.Frames())
    out.push_back(nlohmann::json::parse(f).at("msgType").get<std::string>());
  return out;
}

bool lastTypeIs(const FakeWsConnection& c, const std::string& type) {
  auto t = types(c);
  // False when nothing has been written yet.
  return !t.empty() && t.back() == type;
}

std::vector<std::string> gone(const std::vector<Event>& events) {
  std::vector<std::string> ids;
  for (const auto& ev : events) {
    // Every event passed in must be Gone. The ids are sorted so the comparison ignores publishing
    // order but still counts duplicates.
    EXPECT_EQ(ev.Event, SocketClientEvent::Gone) << ev.ClientId;
    ids.push_back(ev.ClientId);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// An addressed message reaches only the first connection registered under that id: "to-alpha" goes
// to alpha1 and not alpha2. An id with no connection reaches nobody, and an empty id is a
// broadcast.
TEST(SocketClientManagerTest, DeliversBroadcastsToAllAndAddressedMessagesToFirstMatch) {
  Harness h;
  // Two tabs of "alpha" (first and second connection) and one "bravo".
  auto alpha1 = h.Connect("alpha");
  auto bravo = h.Connect("bravo");
  auto alpha2 = h.Connect("alpha");

  struct Case {
    std::string clientId;
    std::string type;
    bool toAlpha1, toBravo, toAlpha2;
  };
  const std::vector<Case> cases = {
      {"", "all", true, true, true},
      {"alpha", "to-alpha", true, false, false},
      {"bravo", "to-bravo", false, true, false},
      {"nobody", "to-nobody", false, false, false},
  };
  std::vector<std::string> want1, wantB, want2;
  for (const auto& c : cases) {
    h.Send(c.clientId, c.type);
    if (c.toAlpha1) want1.push_back(c.type);
    if (c.toBravo) wantB.push_back(c.type);
    if (c.toAlpha2) want2.push_back(c.type);
  }
  // A final broadcast marks the end: messages are handed out in order.
  h.Send("", "fence");
  for (auto* w : {&want1, &wantB, &want2})
    w->push_back("fence");
  for (auto* c : {alpha1.get(), bravo.get(), alpha2.get()})
    ASSERT_TRUE(WaitUntil([&] { return lastTypeIs(*c, "fence"); }, kLimit));

  EXPECT_EQ(types(*alpha1), want1);
  EXPECT_EQ(types(*bravo), wantB);
  EXPECT_EQ(types(*alpha2), want2);
  // No delivery should have overflowed a client queue.
  EXPECT_EQ(h.log().Count("unable to send message due to channel capacity"), 0u);
}

TEST(SocketClientManagerTest, FrameIsJsonObjectInKeyOrderWithLineFeed) {
  Harness h;
  auto c = h.Connect("alpha");
  nlohmann::ordered_json data;
  data["zeta"] = "<x>";
  data["alpha"] = 2.5;
  h.Send("alpha", "cmd", data, 1700000000123);
  ASSERT_TRUE(WaitUntil([&] { return c->Frames().size() == 1; }, kLimit));
  EXPECT_EQ(c->Frames()[0],
            "{\"msgType\":\"cmd\",\"data\":{\"zeta\":\"\\u003cx\\u003e\",\"alpha\":2.5},"
            "\"ts\":1700000000123}\n");
}

TEST(SocketClientManagerTest, FullClientQueueDropsOnlyForThatClientWithWarning) {
  Harness h;
  auto slow = h.Connect("slow");
  auto fast = h.Connect("fast");
  slow->HoldWrites(true);
  // The writer takes the first message and blocks in the write; the next 100 fill the queue.
  h.Send("", "m0");
  // Waiting until the writer is stuck inside its first write makes the queue count exact. m0 has
  // left the queue, so the next 100 messages fill it and the 102nd message overflows.
  ASSERT_TRUE(WaitUntil([&] { return slow->WriteCalls() == 1; }, kLimit));
  for (int i = 1; i <= 100; i++)
    h.Send("", "m" + std::to_string(i));
  // Each broadcast is logged once per client visited.
  ASSERT_TRUE(
      WaitUntil([&] { return h.log().Count("handled socket message") == 2 * 101; }, kLimit));
  EXPECT_EQ(h.log().Count("unable to send message due to channel capacity"), 0u);

  h.Send("", "dropped");
  ASSERT_TRUE(WaitUntil(
      [&] { return h.log().Count("unable to send message due to channel capacity") == 1; },
      kLimit));
  // The warning names the slow client only. The fast client's queue is drained and never fills.
  EXPECT_EQ(h.log().Count("\"clientId\": \"slow\""), 1u);
  EXPECT_NE(h.log().Text().find("WARN\tunable to send message due to channel capacity"),
            std::string::npos);

  slow->HoldWrites(false);
  ASSERT_TRUE(WaitUntil([&] { return lastTypeIs(*slow, "m100"); }, kLimit));
  h.Send("", "after"); // marks the end: "dropped" would have come before it
  ASSERT_TRUE(WaitUntil([&] { return lastTypeIs(*slow, "after"); }, kLimit));
  ASSERT_TRUE(WaitUntil([&] { return lastTypeIs(*fast, "after"); }, kLimit));
  auto slowTypes = types(*slow);
  // The slow client gets m0 to m100 (101 frames) plus "after", 102 in all. The fast client also
  // gets "dropped", for 103.
  EXPECT_EQ(slowTypes.size(), 102u);
  EXPECT_EQ(std::count(slowTypes.begin(), slowTypes.end(), "dropped"), 0);
  EXPECT_EQ(types(*fast).size(), 103u);
  EXPECT_EQ(h.log().Count("unable to send message due to channel capacity"), 1u);
}

// The first registration logs rejoin false and the return within the window logs rejoin true. Both
// publish Registered, and the departure in between publishes nothing.
TEST(SocketClientManagerTest, RejoinWithinWindowPublishesRegisteredTwiceAndNoGone) {
  Harness h; // the window is far longer than the test
  auto first = h.Connect("alpha");
  first->Close(); // the peer drops the connection
  ASSERT_TRUE(h.WaitHandlerEnded(0));
  // Connect itself checks that the second Registered event arrives.
  h.Connect("alpha"); // expects the second event 0
  EXPECT_EQ(h.log().Count("\"rejoin\": true"), 1u);
  EXPECT_EQ(h.log().Count("\"rejoin\": false"), 1u);

  // Had the rejoin not reached the waiter, the reset would answer it false and publish a second
  // event 1. Only the live connection's departure at reset remains.
  h.Stop();
  EXPECT_EQ(gone(h.TakeEvents()), std::vector<std::string>{"alpha"});
}

TEST(SocketClientManagerTest, AbsenceBeyondWindowPublishesGoneOnce) {
  Harness h(300ms);
  auto c = h.Connect("alpha");
  c->Close();
  // With a 300ms window, the closed client's Gone arrives once the window has passed without a
  // reconnect.
  auto ev = h.NextEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->ClientId, "alpha");
  EXPECT_EQ(ev->Event, SocketClientEvent::Gone);

  // A later connection is a new client, not a rejoin.
  h.Connect("alpha");
  EXPECT_EQ(h.log().Count("\"rejoin\": true"), 0u);
  h.Stop();
  // That earlier Gone was already taken by NextEvent, so only the live connection's Gone from
  // Stop's reset remains.
  EXPECT_EQ(gone(h.TakeEvents()), std::vector<std::string>{"alpha"});
}

TEST(SocketClientManagerTest, ResetClosesEveryClientAndPublishesGoneForEach) {
  Harness h;
  std::vector<std::shared_ptr<FakeWsConnection>> live = {h.Connect("alpha"), h.Connect("alpha"),
                                                         h.Connect("bravo")};
  // Closed while the 60s window is open, so "charlie" is waiting to rejoin when Reset runs.
  auto waiting = h.Connect("charlie");
  waiting->Close();
  ASSERT_TRUE(h.WaitHandlerEnded(3)); // "charlie" now waits to rejoin

  h.mgr().Reset();
  for (size_t i = 0; i < 3; i++)
    EXPECT_TRUE(h.WaitHandlerEnded(i)) << i;
  for (const auto& c : live) {
    ASSERT_EQ(c->Closes().size(), 1u);
    // 1001 is the WebSocket "going away" close code. Each live connection gets exactly one close,
    // with reason "shutdown".
    EXPECT_EQ(c->Closes()[0].code, 1001);
    EXPECT_EQ(c->Closes()[0].reason, "shutdown");
    EXPECT_TRUE(c->Closed());
  }
  // The handlers have ended and Reset has joined the waiter: every event is there.
  EXPECT_EQ(gone(h.TakeEvents()), (std::vector<std::string>{"alpha", "alpha", "bravo", "charlie"}));

  // A connection arriving after the reset is closed at once and never registered.
  auto late = std::make_shared<FakeWsConnection>();
  // After Reset the manager refuses new clients. The connection is closed with 1001 and no
  // Registered event is published.
  auto idx = h.StartHandler("delta", late);
  ASSERT_TRUE(h.WaitHandlerEnded(idx));
  EXPECT_TRUE(late->Closed());
  ASSERT_EQ(late->Closes().size(), 1u);
  EXPECT_EQ(late->Closes()[0].code, 1001);
  h.Stop();
  // Stop's own Reset finds nothing left to report.
  EXPECT_TRUE(h.TakeEvents().empty());
}

TEST(SocketClientManagerTest, WriteFailureStopsClient) {
  Harness h(300ms);
  auto c = h.Connect("alpha");
  // Every later write fails, so the first broadcast ends the writer, which in turn stops the
  // reader and closes the connection.
  c->FailWrites(true);
  h.Send("", "cmd");
  ASSERT_TRUE(h.WaitHandlerEnded(0));
  EXPECT_TRUE(c->Closed());
  EXPECT_EQ(h.log().Count("write message failed"), 1u);
  EXPECT_EQ(h.log().Count("writer stopped"), 1u);
  EXPECT_EQ(h.log().Count("reader stopped"), 1u);
  // The client counts as departed, and Gone follows once the 300ms window passes.
  auto ev = h.NextEvent(); // it did not come back within the window
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Event, SocketClientEvent::Gone);
}

TEST(SocketClientManagerTest, ReaderEndsOnMessageWithoutStoppingClient) {
  Harness h;
  auto c = h.Connect("alpha");
  // An incoming message ends the reader only. The writer keeps delivering, the connection stays
  // open and no event is published.
  c->Push("hello");
  ASSERT_TRUE(WaitUntil([&] { return h.log().Count("reader stopped") == 1; }, kLimit));
  h.Send("", "later");
  ASSERT_TRUE(WaitUntil([&] { return lastTypeIs(*c, "later"); }, kLimit));
  EXPECT_FALSE(c->Closed());
  EXPECT_EQ(h.log().Count("read failure"), 0u);
  EXPECT_EQ(h.log().Count("writer stopped"), 0u);
  EXPECT_TRUE(h.TakeEvents().empty());
}

TEST(SocketClientManagerTest, WriteStuckOnSilentPeerDoesNotHoldUpReset) {
  Harness h;
  auto c = h.Connect("alpha");
  // A write that blocks forever, like one to a peer that stopped reading.
  c->HoldWrites(true); // a peer that stopped reading: the write never completes by itself
  h.Send("", "cmd");
  ASSERT_TRUE(WaitUntil([&] { return c->WriteCalls() == 1; }, kLimit));
  // Reset must not wait for the stuck write. The test expects it to close the connection, which
  // frees the handler so it ends.
  h.mgr().Reset();
  EXPECT_TRUE(c->Closed());
  EXPECT_TRUE(h.WaitHandlerEnded(0));
  EXPECT_EQ(gone(h.TakeEvents()), std::vector<std::string>{"alpha"});
}

TEST(SocketClientManagerTest, ConnectionWithoutClientIdIsClosed) {
  Harness h;
  // The fake is given a remote address so the failure log can be checked for its "source".
  auto c = std::make_shared<FakeWsConnection>("192.0.2.9:4000");
  ASSERT_TRUE(h.WaitHandlerEnded(h.StartHandler("", c)));
  EXPECT_TRUE(c->Closed());
  // A connection with an empty id is closed and logged but never registered, so no event follows.
  EXPECT_EQ(h.log().Count("socket connect failed, no client id"), 1u);
  EXPECT_EQ(h.log().Count("\"source\": \"192.0.2.9:4000\""), 1u);
  EXPECT_TRUE(h.TakeEvents().empty());
}

TEST(SocketClientManagerTest, IgnoreDebugLeavesOutOnlyTheManagersRoutineEntries) {
  const std::vector<std::string> managerEntries = {"start processing socket messages",
                                                   "new client registered",
                                                   "received socket message",
                                                   "handled socket message",
                                                   "resetting",
                                                   "end processing socket messages"};
  // A fresh harness for each setting. With ignoreDebug the manager's own routine entries
  // disappear, while the per-connection "writer stopped" and "reader stopped" entries are still
  // logged once each.
  for (bool ignore : {false, true}) {
    SCOPED_TRACE(ignore ? "ignoreDebug" : "debug");
    Harness h(60s, ignore);
    auto c = h.Connect("alpha");
    h.Send("", "cmd");
    ASSERT_TRUE(WaitUntil([&] { return c->Frames().size() == 1; }, kLimit));
    // Stopping first means "resetting" and "end processing socket messages" have been logged
    // before counting.
    h.Stop();
    for (const auto& e : managerEntries)
      EXPECT_EQ(h.log().Count(e), ignore ? 0u : 1u) << e;
    EXPECT_EQ(h.log().Count("writer stopped"), 1u);
    EXPECT_EQ(h.log().Count("reader stopped"), 1u);
  }
}

TEST(SocketRoutesTest, UpgradeCheckThenAuthThenUpgrade) {
  Harness h;
  auto log = std::make_shared<CaptureCore>();
  Router router;
  auto api = router.Group("/api");
  // Stands in for the token check: answers 400 without a token, else names the client.
  Middleware auth = [](Request& req, Response& res) {
    if (req.Query("token").empty()) {
      res.Text(400, "Missing or malformed JWT");
      return false;
    }
    req.locals["clientId"] = "alpha";
    return true;
  };
  // The route logger is separate from the manager's, so the counts below cover only the route's
  // own entries.
  AddSocketRoutes(api, auth, h.mgr(), Logger(log));

  struct Case {
    std::string name;
    std::string path;
    std::string query;
    bool upgrade;
    int status;
    std::string body;
    bool upgraded;
  };
  // The upgrade check runs before auth. A plain GET anywhere below /api/ws gets 426 even with a
  // token, only an upgrade without a token reaches auth's 400, and only an upgrade with a token
  // sets res.upgrade.
  const std::vector<Case> cases = {
      {"plain get", "/api/ws", "", false, 426, "Upgrade Required", false},
      {"plain get below ws", "/api/ws/other", "token=t", false, 426, "Upgrade Required", false},
      {"upgrade without token", "/api/ws", "", true, 400, "Missing or malformed JWT", false},
      {"upgrade with token", "/api/ws", "token=t", true, 200, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = "GET";
    req.path = c.path;
    req.rawQuery = c.query;
    req.target = c.path + (c.query.empty() ? "" : "?" + c.query);
    if (c.upgrade) req.headers = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}};
    Response res;
    // The result is not checked. The cases judge by status, body and whether upgrade was set.
    router.Dispatch(req, res);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(static_cast<bool>(res.upgrade), c.upgraded);
    if (!res.upgrade) continue;

    // The session serves the connection under the request's client identifier.
    auto conn = std::make_shared<FakeWsConnection>();
    // res.upgrade serves the connection and blocks until the manager lets go. Running it on its
    // own thread lets the test wait for Registered and then Reset.
    std::thread session([&] { res.upgrade(conn); });
    auto ev = h.NextEvent();
    EXPECT_TRUE(ev && ev->ClientId == "alpha" && ev->Event == SocketClientEvent::Registered);
    h.mgr().Reset();
    // Reset closed the connection, so the session has returned and the join finishes.
    session.join();
  }
  EXPECT_EQ(log->Count("socket upgrade required"), 2u);
  EXPECT_EQ(log->Count("socket upgraded"), 2u);
  EXPECT_EQ(log->Count("websocket connection"), 1u);
}

} // namespace
} // namespace agent::web
