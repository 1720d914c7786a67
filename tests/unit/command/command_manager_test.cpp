// The command table operations and the command records' JSON form.
#include "command/command_manager.hpp"

#include <gtest/gtest.h>

#include "core/json_writer.hpp"
#include "store/repository.hpp"
#include "store/schemas.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace agent {
namespace {

// A completed ping command renders its identifier, type, limit, config and an empty subscriber
// list, in that key order. Identifiers are ten letters with no digits.
TEST(CommandRecordsTest, StateKeysAndRequestDecoding) {
  auto cmd = NewCmdState(kCmdTypePing, ToJson(PingConfig{"10.0.0.1", ""}), "PingConfig");
  cmd->header.Limit = {kLimitCount, 5};
  SocketMessage msg = CommandStateMessage(*cmd, kCmdCompleted, {}, "");
  EXPECT_EQ(msg.ClientId, "");
  EXPECT_EQ(msg.Message.MsgType, "cmd");
  EXPECT_EQ(EncodeJson(msg.Message.Data),
            R"({"state":"completed","id":")" + cmd->id +
                R"(","type":"ping","limit":{"limitType":"count","limitValue":5},)"
                R"("config":{"ip":"10.0.0.1","iface":""},"subscribers":[]})");
  EXPECT_EQ(cmd->id.size(), 10u);
  EXPECT_EQ(cmd->id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
            std::string::npos);

  // The request names no type; GetType derives it from the config type.
  auto req = DecodeJson<CommandRequest<PingConfig>>(
      R"({"limit":{"limitType":"time","limitValue":3},"config":{"ip":"1.2.3.4","iface":"eth0"}})");
  ASSERT_TRUE(req) << req.error().Text();
  EXPECT_EQ(req->GetType(), "ping");
  EXPECT_EQ(req->Limit.LimitValue, 3);
  EXPECT_EQ(req->Config.Iface, "eth0");
  // historyMinutes given as a string fails decoding, so a type mismatch is refused rather than
  // converted.
  EXPECT_FALSE(DecodeJson<CommandRequest<WifiLogConfig>>(R"({"config":{"historyMinutes":"5"}})"));
}

// A manager over a temporary data directory whose table is filled by hand.
class CommandManagerTest : public ::testing::Test {
protected:
  // The same database serves as both stores passed to the manager. MigrateRefData returns an error
  // only on failure, hence ASSERT_FALSE.
  void SetUp() override {
    AppDirectories dirs;
    dirs.Data = dir_.path();
    state_ = CreateAppState("prb", AppFlags{}, AppSettings{}, dirs);
    auto db = Database::Open(dir_.Join("refdata.db"));
    ASSERT_TRUE(db);
    db_ = *db;
    ASSERT_FALSE(MigrateRefData(*db_));
    mgr_ = std::make_shared<CommandManager>(state_, GetLogger("CMDMAN"), db_, db_);
  }
  void TearDown() override {
    // The manager is released before the state it was built over is destroyed.
    mgr_.reset();
    state_.Destroy();
  }
  // Adds network-load commands with an empty config directly to the table. No worker runs, so
  // their state changes only through the calls under test.
  std::shared_ptr<CmdState> add(bool runToComplete, std::vector<std::string> clients,
                                std::string endpointId = "") {
    auto cmd = NewCmdState(kCmdTypeNetworkLoad, Json::object(), "NetworkLoadConfig");
    cmd->runToComplete = runToComplete;
    cmd->endpointId = std::move(endpointId);
    for (const auto& c : clients)
      cmd->AddSubscriber(c);
    mgr_->addCommandForTest(cmd);
    return cmd;
  }
  // Drains the socket message channel without blocking, so each call returns only what was sent
  // since the previous one.
  std::vector<SocketMessage> sent() {
    std::vector<SocketMessage> out;
    auto reader = state_.Channels->GetSocketMessageChannelReader();
    while (auto m = reader.TryRecv())
      out.push_back(std::move(*m));
    return out;
  }

  test::TempDir dir_;
  AppState state_;
  std::shared_ptr<Database> db_;
  std::shared_ptr<CommandManager> mgr_;
};

TEST_F(CommandManagerTest, LastSubscriberLeavingCancelsUnlessRunToComplete) {
  auto plain = add(false, {"a", "b"});
  auto retained = add(true, {"a"});
  // With b still subscribed, a leaving does not cancel the command.
  EXPECT_FALSE(mgr_->unsubscribeCommandForClient("a", plain->id, false));
  EXPECT_FALSE(plain->ctx.Done());
  mgr_->removeCommandsForClient("b");
  // b was the last subscriber, so its leaving cancels the command's context.
  EXPECT_TRUE(plain->ctx.Done());
  mgr_->removeCommandsForClient("a");
  // A run-to-complete command survives losing its last subscriber.
  EXPECT_FALSE(retained->ctx.Done());
  // Leaving cancels only: the command stays listed until its worker ends it.
  EXPECT_EQ(mgr_->getRunningCommands().size(), 2u);
  EXPECT_TRUE(sent().empty());

  // An unknown id is an error when the last argument is false and is ignored when it is true.
  EXPECT_TRUE(Is(mgr_->unsubscribeCommandForClient("a", "nope", false), ErrCommandNotFound()));
  EXPECT_FALSE(mgr_->unsubscribeCommandForClient("a", "nope", true));
}

TEST_F(CommandManagerTest, CompleteReportsOnceToEveryClient) {
  auto cmd = add(true, {"a"});
  // Completing cancels the context, removes the command and queues one state message. The second
  // call finds nothing, but its true flag turns that into no error.
  EXPECT_FALSE(mgr_->completeAndRemoveCommand(cmd->id, kCmdCancelled, false));
  EXPECT_TRUE(cmd->ctx.Done());
  EXPECT_FALSE(mgr_->completeAndRemoveCommand(cmd->id, kCmdCompleted, true));
  EXPECT_TRUE(
      Is(mgr_->completeAndRemoveCommand(cmd->id, kCmdCompleted, false), ErrCommandNotFound()));
  auto msgs = sent();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].ClientId, "");
  EXPECT_EQ(msgs[0].Message.Data["state"], "cancelled");
  // The message carries an empty subscriber list even though a had subscribed.
  EXPECT_EQ(msgs[0].Message.Data["subscribers"], Json::array());
  EXPECT_TRUE(mgr_->getRunningCommands().empty());
}

TEST_F(CommandManagerTest, EndpointLookupRefusesEndpointInUse) {
  Endpoint first, second;
  first.Name = "first";
  first.Address = "10.0.0.1";
  second.Name = "second";
  second.Address = "10.0.0.2";
  // Create fills in Id, which the lookups below use.
  ASSERT_FALSE(Create(*db_, first));
  ASSERT_FALSE(Create(*db_, second));

  auto found = mgr_->getEndpointIfAvailable(second.Id);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->Address, "10.0.0.2");
  // An empty identifier picks the first stored endpoint.
  auto any = mgr_->getEndpointIfAvailable("");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->Id, first.Id); // the first stored one

  auto unknown = mgr_->getEndpointIfAvailable("00000000-0000-4000-8000-000000000000");
  ASSERT_FALSE(unknown);
  // One error matches both kinds: the outer command failure and the inner invalid configuration.
  EXPECT_TRUE(Is(unknown.error(), ErrInvalidConfiguration()));
  EXPECT_TRUE(Is(unknown.error(), ErrCommandFailure()));

  add(false, {"a"}, second.Id);
  auto busy = mgr_->getEndpointIfAvailable(second.Id);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(Is(busy.error(), ErrEndpointDownOrBusy()));
  // The text lists the outer kind, then the inner one, one per line.
  EXPECT_EQ(busy.error().Text(), "command failure\nendpoint down or busy");
  // Only the endpoint a command uses is busy; first stays available.
  EXPECT_TRUE(mgr_->getEndpointIfAvailable(first.Id));
  // The endpoint an empty identifier stands for is busy just the same.
  add(false, {"a"}, first.Id);
  EXPECT_TRUE(Is(mgr_->getEndpointIfAvailable("").error(), ErrEndpointDownOrBusy()));
}

TEST_F(CommandManagerTest, NetworkTestRequestsMissingRequiredPartsAreRefused) {
  struct Case {
    const char* what;
    ExecLimit limit;
    std::string session, sequence;
  };
  // Each case breaks one required part while the rest stays valid: a zero limit value, an empty
  // limit kind, no session id, or no sequence id.
  for (const auto& c :
       {Case{"limit value 0", {kLimitCount, 0}, "s", "q"},
        Case{"empty limit kind", {"", 3}, "s", "q"}, Case{"no session", {kLimitCount, 3}, "", "q"},
        Case{"no sequence", {kLimitTime, 3}, "s", ""}}) {
    SCOPED_TRACE(c.what);
    CommandRequest<NetworkAnalysisConfig> req;
    req.Limit = c.limit;
    req.Config.SessionId = c.session;
    req.Config.SequenceId = c.sequence;
    auto r = mgr_->handleSessionTestCommandRequest("a", req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "command failure\ninvalid configuration");
  }
  // Refused requests leave no command behind and send nothing.
  EXPECT_TRUE(mgr_->getRunningCommands().empty());
  EXPECT_TRUE(sent().empty());
}

TEST_F(CommandManagerTest, LocationUpdateNeedsARunningNetworkTestWithTracker) {
  auto load = add(false, {"a"});
  auto test = NewCmdState(kCmdTypeNetworkTest, Json::object(), "NetworkAnalysisConfig");
  mgr_->addCommandForTest(test);
  struct Case {
    std::string id, error;
  };
  // The checks run in order: existence, then type, then state. The hand-added network test passes
  // the first two and fails at the state check.
  for (const auto& c : {Case{"nope", "command not found"}, Case{load->id, "invalid command type"},
                        Case{test->id, "invalid command state"}}) {
    Error err = mgr_->handleSessionTestLocationUpdate("a", c.id, "loc");
    EXPECT_EQ(err.Text(), c.error);
  }
  // The not-found case matches the error kind itself, not only its text.
  EXPECT_TRUE(Is(mgr_->handleSessionTestLocationUpdate("a", "nope", "l"), ErrCommandNotFound()));
}

} // namespace
} // namespace agent
