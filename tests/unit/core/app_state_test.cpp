// Application state, global queues and the shutdown sequence.
#include "core/app_state.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace agent {
namespace {

using namespace std::chrono_literals;

AppState newState(int forcedSec = 10) {
  return CreateAppState("prb", AppFlags{}, AppSettings{}, AppDirectories{}, forcedSec);
}

// The run id is 20 ASCII letters and differs between two states created one after the other. Each
// creation logs its setup line once.
TEST(AppStateTest, RunIdIsTwentyLettersNewEachTime) {
  test::LogCapture logs;
  AppState a = newState(), b = newState();
  EXPECT_EQ(a.RunId.size(), 20u);
  EXPECT_EQ(a.RunId.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
            std::string::npos);
  EXPECT_NE(a.RunId, b.RunId);
  EXPECT_EQ(logs->Count("state setup complete"), 2u);
}

TEST(AppStateTest, CopiesShareQueuesDistributorsAndShutdown) {
  test::LogCapture logs;
  AppState a = newState();
  AppState copy = a;
  // Copies hold the same pointers, so a copy queues into, distributes through and shuts down the
  // same objects as the original.
  EXPECT_EQ(copy.Channels, a.Channels);
  EXPECT_EQ(copy.Distributors.Wifi, a.Distributors.Wifi);
  EXPECT_EQ(copy.Shutdown, a.Shutdown);
}

TEST(AppStateTest, SocketQueueRefusesThe101stMessage) {
  test::LogCapture logs;
  AppState s = newState();
  // The socket queue holds 100 messages. QueueSocketMessage returns an empty Error on success and
  // refuses the next message instead of blocking.
  for (int i = 0; i < 100; i++)
    ASSERT_FALSE(s.Channels->QueueSocketMessage(SocketMessage{}));
  Error err = s.Channels->QueueSocketMessage(SocketMessage{});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "unable to write to channel");
}

TEST(AppStateTest, ClosedRegistrationQueueRefusesAndReaderDrains) {
  test::LogCapture logs;
  AppState s = newState();
  ASSERT_FALSE(s.Channels->QueueApiRegistration({"first", nullptr}));
  s.Channels->CloseApiRegistration();
  // After close, writes are refused, but the reader still gets what was queued before. Once that
  // is drained, Recv returns empty instead of waiting.
  s.Channels->CloseApiRegistration(); // a second close does nothing
  EXPECT_EQ(s.Channels->QueueApiRegistration({"late", nullptr}).Text(),
            "unable to write to channel");
  auto reader = s.Channels->GetApiRegistrationChannelReader();
  auto first = reader.Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Name, "first");
  EXPECT_FALSE(reader.Recv());
}

TEST(AppStateTest, DestroyClosesEverythingOnce) {
  test::LogCapture logs;
  AppState s = newState();
  auto wifi = s.Distributors.Wifi->AddSubscriber();
  auto clients = s.Distributors.SocketClients->AddSubscriber();
  // Destroy closes the distributor subscriber queues, which ends their readers, and the socket
  // queue then refuses writes. The second call only logs a warning and changes nothing.
  s.Destroy();
  s.Destroy();
  EXPECT_FALSE(wifi.Recv());
  EXPECT_FALSE(clients.Recv());
  EXPECT_TRUE(s.Channels->QueueSocketMessage(SocketMessage{}));
  EXPECT_EQ(logs->Count("destroying app state"), 1u);
  EXPECT_EQ(logs->Count("WARN\tdestroy called on already destoyed app state, ignoring"), 1u);
}

TEST(ShutdownHandlerTest, TwoRequestsRunOneSequence) {
  test::LogCapture logs;
  // The first request cancels AppContext, and a second request during shutdown only logs that one
  // is already in progress. Both requests are logged with their source.
  auto h = ShutdownHandler::Create(0);
  h->RequestShutdown("MAIN", "app run failed");
  ASSERT_TRUE(h->AppContext().WaitFor(20s));
  h->RequestShutdown("SYSMAN", "system update");
  EXPECT_EQ(logs->Count("Shutdown signal received"), 1u);
  EXPECT_EQ(logs->Count("\"signal\": \"terminated\", \"forced\": \"10s\""), 1u);
  EXPECT_EQ(
      logs->Count("Shutdown requested\t{\"source\": \"MAIN\", \"reason\": \"app run failed\"}"),
      1u);
  EXPECT_EQ(logs->Count("Shutdown requested\t{\"source\": \"SYSMAN\""), 1u);
  EXPECT_EQ(logs->Count("Shutdown already in progress"), 1u);
  EXPECT_TRUE(h->ShutdownRequested());
  // Ending with CancelTerminator keeps the forced termination, which the last test shows exiting
  // the process, from ending this test binary.
  h->CancelTerminator();
}

TEST(ShutdownHandlerTest, SignalCancelsAndRestoresDefaultHandling) {
  test::LogCapture logs;
  auto h = ShutdownHandler::Create(0);
  ::kill(::getpid(), SIGINT);
  ASSERT_TRUE(h->AppContext().WaitFor(20s));
  ASSERT_TRUE(test::WaitUntil([&] { return logs->Count("Shutdown signal received") == 1; }));
  EXPECT_EQ(logs->Count("\"signal\": \"interrupt\""), 1u);
  struct sigaction sa {};
  sigaction(SIGINT, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
  h->CancelTerminator();
}

TEST(ShutdownHandlerDeathTest, SecondSignalEndsTheProcessAtOnce) {
  // The threadsafe style re-runs the test binary for the child, which suits code that starts
  // threads and installs signal handlers.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first SIGTERM restores default handling, so the second SIGINT kills the child before the
  // sleep ends. Reaching _exit(0) would fail the expectation.
  EXPECT_EXIT(
      {
        auto h = ShutdownHandler::Create(30);
        ::kill(::getpid(), SIGTERM);
        h->AppContext().Wait();
        test::WaitUntil([&] { return h->ShutdownRequested(); });
        ::kill(::getpid(), SIGINT);
        std::this_thread::sleep_for(20s);
        ::_exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

TEST(ShutdownHandlerDeathTest, ServicesThatDoNotStopAreForcedOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With a 1-second limit and a body that keeps running, the process exits with code 1 and writes
  // the ERROR line matched here. The child sets up its own logger so that line is written.
  EXPECT_EXIT(
      {
        SetUpLogger("info", "", false);
        auto h = ShutdownHandler::Create(1);
        h->RequestShutdown("MAIN", "test");
        std::this_thread::sleep_for(30s); // a service that ignores the context
        ::_exit(0);
      },
      ::testing::ExitedWithCode(1), "ERROR\tForced terminated\t\\{\"forced\": \"1s\"\\}");
}

} // namespace
} // namespace agent
