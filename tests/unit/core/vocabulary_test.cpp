// Errors, durations, contexts and queues: the vocabulary every service speaks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/chan.hpp"
#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"

namespace agent {
namespace {

using namespace std::chrono_literals;

// Is follows identity through Wrap and Join, so a new error with equal text does not match. Join
// drops empty errors and separates the rest with newlines, and joining only empty errors gives an
// empty, false error.
TEST(ErrorTest, WrapAndJoinKeepIdentityAndText) {
  Error base = Error::New("disk full");
  Error wrapped = Error::Wrap("unable to save: ", base);
  Error joined = Join(Error::New("first"), Error(), wrapped);
  EXPECT_EQ(wrapped.Text(), "unable to save: disk full");
  EXPECT_EQ(joined.Text(), "first\nunable to save: disk full");
  EXPECT_TRUE(Is(joined, base));
  EXPECT_FALSE(Is(joined, Error::New("disk full"))); // same text, other identity
  // ValidationError still matches ErrValidation after being wrapped, and its text puts "validation
  // error: " and a newline before the message.
  EXPECT_TRUE(Is(Error::Wrap("x ", ValidationError("bad port")), ErrValidation()));
  EXPECT_EQ(ValidationError("bad port").Text(), "validation error: \nbad port");
  EXPECT_FALSE(Join(Error(), Error()));
  EXPECT_FALSE(Is(Error(), ErrNotFound()));
}

// Durations print largest unit first. Past a minute, every smaller unit down to seconds is shown
// (2min gives 2m0s), fractions drop trailing zeros, and values below one second use smaller units.
TEST(DurationTest, GoStyleText) {
  struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {{0ns, "0s"},
               {1ns, "1ns"},
               {1500ns, "1.5\xc2\xb5s"},
               {250ms, "250ms"},
               {1234567ns, "1.234567ms"},
               {10s, "10s"},
               {2min, "2m0s"},
               {1h + 2min + 3500ms, "1h2m3.5s"},
               {-1500ms, "-1.5s"},
               {100h, "100h0m0s"}};
  for (const auto& c : cases)
    EXPECT_EQ(FormatDuration(c.d), c.want);
}

// Cancelling a context ends it and every context derived from it, but never the one it came from.
TEST(ContextTest, CancelReachesChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrand] = WithCancel(child);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Err().SameAs(ErrContextCanceled()));
  cancelParent();
  auto [late, cancelLate] = WithCancel(parent); // derived from a cancelled parent: done at once
  EXPECT_TRUE(late.Done());
}

TEST(ContextTest, DeadlineCancelsAndWakesWaiters) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto [child, cancelChild] = WithCancel(ctx);
  // WaitFor returns true once the context is done. The 50ms deadline ends it long before the
  // 20-second limit, and the child inherits both the deadline and ErrDeadlineExceeded.
  EXPECT_TRUE(child.WaitFor(20s));
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded()));
  EXPECT_TRUE(child.Deadline().has_value());
  // A negative timeout gives a context that is already done.
  auto [expired, c2] = WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(expired.Done());
}

TEST(ContextTest, OnDoneRunsOnceAndHandleUnregisters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> calls{0}, dropped{0};
  auto keep = ctx.OnDone([&] { calls++; });
  {
    // The handle from OnDone unregisters its callback when destroyed, so this callback never runs.
    auto gone = ctx.OnDone([&] { dropped++; });
  }
  cancel();
  // A second cancel runs no callback again, so calls stays at 1.
  cancel();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(dropped.load(), 0);
  auto after = ctx.OnDone([&] { calls++; }); // already done: runs at once
  EXPECT_EQ(calls.load(), 2);
}

// With capacity 2, the third TrySend fails without blocking.
TEST(ChanTest, TrySendRefusesWhenFullOrClosed) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  ch.Close();
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(ch.Recv(), 1); // values queued before the close are still read
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(ChanTest, RecvGivesWayToContextAndTimeout) {
  Chan<int> ch(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  int out = 0;
  // With nothing queued and the context live, RecvUntil gives up at the deadline and reports
  // Timeout.
  EXPECT_EQ(ch.RecvUntil(ctx, Clock::now() + 20ms, out), RecvStatus::Timeout);
  // Cancelling from another thread wakes the blocked Recv, which then reports Done.
  std::thread t([&, c = cancel] { c(); });
  EXPECT_EQ(ch.Recv(ctx, out), RecvStatus::Done);
  t.join();
  ch.TrySend(7);
  EXPECT_EQ(ch.Recv(ctx, out), RecvStatus::Value); // a queued value comes before the end
  EXPECT_EQ(out, 7);
}

TEST(ChanTest, SendBlocksUntilRoomOrCancel) {
  Chan<int> ch(1);
  ch.TrySend(1);
  // The reader takes the one queued value, and that frees the slot the blocking Send below waits
  // for.
  std::thread reader([&] { EXPECT_EQ(ch.Recv(), 1); });
  EXPECT_TRUE(ch.Send(Context::Background(), 2));
  reader.join();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  EXPECT_FALSE(ch.Send(ctx, 3)); // full until the deadline
  // The failed Send left the queue as it was, holding only the value 2.
  EXPECT_EQ(ch.Size(), 1u);
}

TEST(ChanTest, ManyProducersLoseNothingThatWasAccepted) {
  Chan<int> ch(100);
  std::atomic<int> accepted{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; p++)
    producers.emplace_back([&] {
      for (int i = 0; i < 1000; i++)
        if (ch.TrySend(i)) accepted++;
    });
  int received = 0;
  std::thread consumer([&] {
    // Recv yields values until the channel is closed and drained, then an empty optional ends the
    // loop.
    while (ch.Recv())
      received++;
  });
  for (auto& t : producers)
    t.join();
  // Close comes only after every producer has joined, so each accepted value is queued before the
  // end; TrySend calls refused on a full queue are not counted.
  ch.Close();
  consumer.join();
  EXPECT_EQ(received, accepted.load());
}

TEST(WaitGroupTest, WaitReturnsWhenAllDone) {
  WaitGroup wg;
  wg.Add(3);
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; i++)
    ts.emplace_back([&] { wg.Done(); });
  wg.Wait();
  for (auto& t : ts)
    t.join();
  wg.Add(1);
  // WaitFor reports false while a count is outstanding and true once Done brings it to zero.
  EXPECT_FALSE(wg.WaitFor(10ms));
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(10ms));
}

} // namespace
} // namespace agent
