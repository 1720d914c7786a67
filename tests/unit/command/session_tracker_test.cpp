// The session tracker against a real session database: the test locations of standing and
// moving tests, "testd" to the starting client only, and results that cannot be stored.
#include "command/session_tracker.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/utils.hpp"
#include "model/session_records.hpp"
#include "store/repository.hpp"
#include "store/schemas.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace agent {
namespace {

// Each test gets a fresh AppState, a temporary directory for its database files and a log capture.
// The tracker runs Track on a thread of its own and is fed through a one-slot data channel, and
// queued socket messages pile up in messages_.
class SessionTrackerTest : public ::testing::Test {
protected:
  void SetUp() override {
    state_ = CreateAppState("prb", AppFlags{}, AppSettings{}, AppDirectories{});
  }
  void TearDown() override {
    // A test that left the tracker running is finished here, so Track has returned before Destroy
    // tears down the state the tracker was built with.
    if (thread_.joinable()) finish();
    state_.Destroy();
  }

  // A session database of its own (migrated unless bare).
  std::shared_ptr<Database> database(const std::string& name, bool migrated = true) {
    auto db = Database::Open(dir_.Join(name));
    EXPECT_TRUE(db);
    if (migrated) {
      // MigrateSession returns an empty Error on success. The bare database in the store-failure
      // test skips it, so its session test insert fails later.
      EXPECT_FALSE(MigrateSession(**db));
    }
    return *db;
  }
  void start(bool moving, std::shared_ptr<Database> db) {
    // A new channel for every run is needed because finish closed the previous one, and the
    // location test starts twice in one fixture.
    data_ = Chan<SessionTestData>(1);
    NetworkAnalysisConfig cfg;
    cfg.SessionId = "sess";
    cfg.SequenceId = "seq";
    cfg.Moving = moving;
    tracker_ = createSessionTracker("cmdIdentif", "clientA", data_, std::move(db), state_, cfg);
    tracker_->SetLocation("L1");
    // The lambda holds its own shared pointer, so the tracker stays alive while Track runs even
    // when tracker_ is reassigned.
    thread_ = std::thread([t = tracker_] { t->Track(); });
  }
  void send(int64_t started) {
    SessionTestData d;
    // Started ends up as the stored test's Started, which the location test checks as 2000.
    d.Result.Started = started;
    d.Iface = "wlan0";
    ASSERT_TRUE(data_.Send(Context(), d));
  }
  // Waits until n "testd" messages have been queued in all.
  bool noticesReach(size_t n) {
    // The tracker queues notices from its own thread, so the result is polled rather than read
    // once. Because notices() accumulates, n counts everything since messages_ was last cleared.
    return test::WaitUntil([&] { return notices().size() >= n; });
  }
  const std::vector<SocketMessage>& notices() {
    auto reader = state_.Channels->GetSocketMessageChannelReader();
    // Messages are moved into messages_, so later calls still see the ones drained earlier.
    while (auto m = reader.TryRecv())
      messages_.push_back(std::move(*m));
    return messages_;
  }
  void finish() {
    // Closing the data channel ends the stream, and join waits for Track to return. After that,
    // every result the tracker handled has been written before the test reads the database.
    data_.Close();
    thread_.join();
  }
  std::vector<std::string> locationsOf(Database& db, const std::string& testId) {
    FindOptions o;
    o.Where = "session_test_id = ?";
    o.Args = {testId};
    // Ordering by rowid gives insertion order, which the expected location lists depend on.
    o.Order = "rowid";
    auto rows = Find<TestLocation>(db, o);
    EXPECT_TRUE(rows);
    std::vector<std::string> ids;
    for (const auto& r : *rows)
      ids.push_back(r.LocationId);
    return ids;
  }

  test::TempDir dir_;
  test::LogCapture logs_;
  AppState state_;
  Chan<SessionTestData> data_{1};
  std::shared_ptr<SessionTracker> tracker_;
  std::thread thread_;
  std::vector<SocketMessage> messages_;
};

// A standing test records only the location current when its result arrives: L3, then L4. A moving
// test records every location set since the previous result, starting with that result's last one:
// L1, L2, L3, then L3, L4.
TEST_F(SessionTrackerTest, LocationsOfStandingAndMovingTests) {
  struct Case {
    bool moving;
    std::vector<std::string> first, second;
  };
  for (const auto& c :
       {Case{false, {"L3"}, {"L4"}}, Case{true, {"L1", "L2", "L3"}, {"L3", "L4"}}}) {
    SCOPED_TRACE(c.moving ? "moving" : "standing");
    auto db = database(c.moving ? "moving.db" : "standing.db");
    // notices() keeps every message, so without this clear the second case would count the first
    // case's two notices too.
    messages_.clear();
    start(c.moving, db);
    tracker_->SetLocation("L2");
    tracker_->SetLocation("L3");
    send(1000);
    // Waiting here makes sure the first result is stored before L4 is set, so L4 cannot appear
    // among its locations.
    ASSERT_TRUE(noticesReach(1));
    tracker_->SetLocation("L4");
    send(2000);
    ASSERT_TRUE(noticesReach(2));
    finish();

    ASSERT_EQ(notices().size(), 2u);
    std::vector<std::string> ids;
    for (const auto& m : messages_) {
      EXPECT_EQ(m.ClientId, "clientA");
      EXPECT_EQ(m.Message.MsgType, "testd");
      EXPECT_EQ(m.Message.Data["commandId"], "cmdIdentif");
      ids.push_back(m.Message.Data["testResultId"]);
    }
    EXPECT_EQ(locationsOf(*db, ids[0]), c.first);
    EXPECT_EQ(locationsOf(*db, ids[1]), c.second);
    auto test = FindById<SessionTest>(*db, ids[1]);
    ASSERT_TRUE(test);
    EXPECT_EQ(test->SessionId, "sess");
    EXPECT_EQ(test->SessionSequenceId, "seq");
    EXPECT_EQ(test->Started, 2000);
    EXPECT_FALSE(test->Suppress);
    test->Decode();
    EXPECT_EQ(test->Data.Iface, "wlan0");
  }
}

// Two results with no location change between them get two rows with distinct ids but the same
// Reached. That Reached is not earlier than the time taken before start set L1.
TEST_F(SessionTrackerTest, StandingLocationKeepsTheTimeItWasSet) {
  auto db = database("session.db");
  const int64_t before = UnixMilliSecondAndTime().UnixMilli;
  start(false, db);
  send(1);
  send(2);
  ASSERT_TRUE(noticesReach(2));
  finish();
  auto rows = Find<TestLocation>(*db, {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Reached, (*rows)[1].Reached);
  EXPECT_GE((*rows)[0].Reached, before);
  EXPECT_NE((*rows)[0].Id, (*rows)[1].Id);
}

TEST_F(SessionTrackerTest, StoreFailuresAreSkippedAndTrackingGoesOn) {
  struct Case {
    std::shared_ptr<Database> db;
    std::string logged;
  };
  // The bare database is opened while the case list is built, before either start. Each case must
  // log its error once per result and queue no notice.
  for (const auto& c : {Case{nullptr, "cannot store test result, database unavailable"},
                        Case{database("bare.db", false), "session test add failed"}}) {
    SCOPED_TRACE(c.logged);
    start(false, c.db);
    send(1);
    send(2);
    finish(); // every result was taken: the tracker reads to the end of the stream
    EXPECT_EQ(logs_->Count(c.logged), 2u);
    EXPECT_TRUE(notices().empty());
  }
}

} // namespace
} // namespace agent
