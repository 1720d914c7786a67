/*
 * Tests the timed event manager, where jobs with a name, a pause and a handler are registered,
 * Start launches them, and Stop cancels pauses and waits for running handlers. RunRecorder wraps a
 * handler to record the start and end of each run and the highest number of simultaneous runs, so
 * tests can check that a job waits its full timer after each run ends and never overlaps itself.
 * LogCapture checks which log entries appear and with which counters, including across a restart
 * and with debug entries suppressed. Tests wait for conditions with WaitUntil rather than fixed
 * sleeps.
 */
#include "core/timed_event_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace agent {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;

constexpr auto kLong = std::chrono::hours(1); // a pause that never ends within a test

// Records when each run of a job started and ended, and how many ran at the same time.
class RunRecorder {
public:
  // work simulates the job's own run time, so that a run can outlast its timer.
  std::function<void(const Context&)> Handler(Duration work = 0ns) {
    return [this, work](const Context&) {
      int now = ++active_;
      int seen = maxActive_.load();
      // The loop raises maxActive_ to the current count; a failed compare_exchange_weak reloads
      // seen, and the loop ends once seen is at least now.
      while (now > seen && !maxActive_.compare_exchange_weak(seen, now)) {
      }
      auto start = Clock::now();
      if (work > 0ns) std::this_thread::sleep_for(work); // the job's own work
      auto end = Clock::now();
      --active_;
      // Runs are appended in the order they reach this lock; for one job that does not overlap
      // itself, this is the run order that ShortestPause relies on.
      std::lock_guard lk(mu_);
      runs_.push_back({start, end});
    };
  }
  size_t Runs() const {
    std::lock_guard lk(mu_);
    return runs_.size();
  }
  // The shortest time from the end of one run to the start of the next.
  Duration ShortestPause() const {
    std::lock_guard lk(mu_);
    // With fewer than two runs, Duration::max is returned, which passes any minimum-pause check.
    Duration shortest = Duration::max();
    for (size_t i = 1; i < runs_.size(); i++)
      shortest = std::min(shortest, Duration(runs_[i].start - runs_[i - 1].end));
    return shortest;
  }
  int MaxActive() const { return maxActive_; }

private:
  struct Run {
    Clock::time_point start, end;
  };
  // mutable lets the const readers lock.
  mutable std::mutex mu_;
  std::vector<Run> runs_;
  std::atomic<int> active_{0};
  std::atomic<int> maxActive_{0};
};

void noop(const Context&) {}

// Validation checks the timer first, so a zero timer is reported even when the name is also
// missing; an empty wantErr means the job is accepted.
TEST(TimedEventManagerTest, AddEventHandlerValidates) {
  struct Case {
    const char* label;
    OnTimedEventHandler job;
    const char* wantErr; // empty: accepted
  };
  const std::vector<Case> cases = {
      {"valid", {.Name = "a", .Timer = 1s, .Handler = noop}, ""},
      {"zero timer", {.Name = "a", .Timer = 0s, .Handler = noop}, "invalid timed event duration"},
      {"negative timer",
       {.Name = "a", .Timer = -1s, .Handler = noop},
       "invalid timed event duration"},
      {"zero timer wins over missing name",
       {.Name = "", .Timer = 0s, .Handler = noop},
       "invalid timed event duration"},
      {"empty name",
       {.Name = "", .Timer = 1s, .Handler = noop},
       "invalid timed event, missing name or handler"},
      {"missing handler",
       {.Name = "a", .Timer = 1s, .Handler = nullptr},
       "invalid timed event, missing name or handler"},
  };
  auto mgr = NewTimedEventHandler("TEST", false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Error err = mgr->AddEventHandler(c.job);
    EXPECT_EQ(err.Text(), c.wantErr);
  }
}

// at_start runs once and then waits an hour; never, without RunOnStart, waits its first hour and
// so does not run; periodic must pause at least 20ms between runs.
TEST(TimedEventManagerTest, RunOnStartRunsAtOnceThenAfterEachPause) {
  RunRecorder atStart, periodic, never;
  auto mgr = NewTimedEventHandler("TEST", false);
  ASSERT_FALSE(mgr->AddEventHandler(
      {.Name = "at_start", .Timer = kLong, .Handler = atStart.Handler(), .RunOnStart = true}));
  ASSERT_FALSE(
      mgr->AddEventHandler({.Name = "periodic", .Timer = 20ms, .Handler = periodic.Handler()}));
  ASSERT_FALSE(mgr->AddEventHandler({.Name = "never", .Timer = kLong, .Handler = never.Handler()}));

  mgr->Start();
  EXPECT_TRUE(WaitUntil([&] { return atStart.Runs() == 1 && periodic.Runs() >= 3; }));
  mgr->Stop();

  EXPECT_EQ(atStart.Runs(), 1u);
  EXPECT_EQ(never.Runs(), 0u);
  EXPECT_GE(periodic.ShortestPause(), 20ms);
}

// Each run lasts 40ms against a 10ms timer, so the next run must start only after the previous one
// ends plus the pause, never overlapping it.
TEST(TimedEventManagerTest, SlowJobNeverOverlapsItself) {
  RunRecorder slow;
  auto mgr = NewTimedEventHandler("TEST", false);
  ASSERT_FALSE(mgr->AddEventHandler(
      {.Name = "slow", .Timer = 10ms, .Handler = slow.Handler(40ms), .RunOnStart = true}));

  mgr->Start();
  EXPECT_TRUE(WaitUntil([&] { return slow.Runs() >= 3; }));
  mgr->Stop();

  EXPECT_EQ(slow.MaxActive(), 1);
  EXPECT_GE(slow.ShortestPause(), 10ms);
}

// Stop ends a pause at once, waits for a run in progress, and that run sees its context end.
TEST(TimedEventManagerTest, StopWaitsForRunningJobAndCancelsItsContext) {
  std::atomic<bool> entered{false}, finished{false}, sawCancel{false};
  auto mgr = NewTimedEventHandler("TEST", false);
  ASSERT_FALSE(mgr->AddEventHandler({.Name = "blocking",
                                     .Timer = kLong,
                                     .Handler =
                                         [&](const Context& ctx) {
                                           entered = true;
                                           ctx.Wait();
                                           // The handler checks that its context ended by
                                           // cancellation.
                                           sawCancel = Is(ctx.Err(), ErrContextCanceled());
                                           finished = true;
                                         },
                                     .RunOnStart = true}));
  ASSERT_FALSE(mgr->AddEventHandler({.Name = "pausing", .Timer = kLong, .Handler = noop}));

  mgr->Start();
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
  EXPECT_FALSE(finished);
  mgr->Stop();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(sawCancel);
}

TEST(TimedEventManagerTest, DestructorStopsStartedManager) {
  std::atomic<bool> entered{false}, finished{false};
  auto mgr = NewTimedEventHandler("TEST", false);
  ASSERT_FALSE(mgr->AddEventHandler({.Name = "blocking",
                                     .Timer = kLong,
                                     .Handler =
                                         [&](const Context& ctx) {
                                           entered = true;
                                           ctx.Wait();
                                           finished = true;
                                         },
                                     .RunOnStart = true}));
  mgr->Start();
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
  // Destroying the started manager must cancel the handler and wait for it before returning, so
  // finished is already true.
  mgr.reset();
  EXPECT_TRUE(finished);
}

// A second Start does nothing; a restart keeps the total run count and begins a new sequence; a
// job added while started joins at the next Start.
TEST(TimedEventManagerTest, StartTwiceAndRestart) {
  test::LogCapture logs;
  std::atomic<int> runs{0}, lateRuns{0};
  auto mgr = NewTimedEventHandler("SYSMAN", false);
  ASSERT_FALSE(mgr->AddEventHandler({.Name = "job",
                                     .Timer = kLong,
                                     .Handler = [&](const Context&) { runs++; },
                                     .RunOnStart = true}));

  // The second Start is ignored: the start entries are logged once.
  mgr->Start();
  mgr->Start();
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 1; }));
  // A job added while the manager runs does not start until the next Start.
  ASSERT_FALSE(mgr->AddEventHandler({.Name = "late",
                                     .Timer = kLong,
                                     .Handler = [&](const Context&) { lateRuns++; },
                                     .RunOnStart = true}));
  mgr->Stop();
  // Tabs delimit the message column, so this matches only the message field.
  EXPECT_EQ(logs->Count("\tstarting timed events\t"), 1u);
  EXPECT_EQ(logs->Count("\tstarting timed event\t"), 1u);
  EXPECT_EQ(lateRuns.load(), 0);

  mgr->Start();
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 2 && lateRuns.load() == 1; }));
  mgr->Stop();

  EXPECT_EQ(logs->Count(
                R"(INFO	starting timed events	{"src": "TIMER", "owner": "SYSMAN", "count": 2})"),
            1u);
  // After the restart, sequenceCount begins again at 1 while totalCount continues from 1 to 2.
  EXPECT_EQ(logs->Count(R"("event": "job", "sequenceCount": 1, "totalCount": 1,)"), 1u);
  EXPECT_EQ(logs->Count(R"("event": "job", "sequenceCount": 1, "totalCount": 2,)"), 1u);
  EXPECT_EQ(logs->Count(R"("event": "late", "sequenceCount": 1, "totalCount": 1,)"), 1u);
}

// With ignoreDebug, the debug entries disappear and only the manager's start entry and one start
// entry per job remain, which gives exactly two lines for this single job.
TEST(TimedEventManagerTest, IgnoreDebugLeavesOnlyStartEntries) {
  const std::vector<std::string> debugMessages = {
      "\trunning on start\t", "\tinitial execution completed\t", "\tevent triggered\t",
      "\tevent completed\t",  "\tResetting sequence count\t",    "\tStopping timed events\t"};
  for (bool ignoreDebug : {false, true}) {
    SCOPED_TRACE(ignoreDebug ? "ignoreDebug" : "all entries");
    test::LogCapture logs;
    std::atomic<int> runs{0};
    auto mgr = NewTimedEventHandler("WLINK", ignoreDebug);
    ASSERT_FALSE(mgr->AddEventHandler({.Name = "wlink_gen",
                                       .Timer = 10ms,
                                       .Handler = [&](const Context&) { runs++; },
                                       .RunOnStart = true}));
    mgr->Start();
    ASSERT_TRUE(WaitUntil([&] { return runs.load() >= 2; }));
    mgr->Stop();

    for (const auto& msg : debugMessages)
      EXPECT_EQ(logs->Count(msg) > 0, !ignoreDebug) << msg;
    EXPECT_EQ(logs->Count("\tstarting timed events\t"), 1u);
    EXPECT_EQ(
        logs->Count(
            R"(INFO	starting timed event	{"src": "TIMER", "owner": "WLINK", "event": "wlink_gen"})"),
        1u);
    if (ignoreDebug) {
      EXPECT_EQ(logs->Lines().size(), 2u);
    }
  }
}

} // namespace
} // namespace agent
