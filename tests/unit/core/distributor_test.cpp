#include "core/distributor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace agent {
namespace {

// Everything currently queued, without waiting.
std::vector<int> drain(const Chan<int>& ch) {
  std::vector<int> out;
  while (auto v = ch.TryRecv())
    out.push_back(*v);
  return out;
}

std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; i++)
    out.push_back(i);
  return out;
}

TEST(DistributorTest, FullQueueDropsOnlyForThatSubscriber) {
  auto d = NewDistributor<int>();
  auto idle = d->AddSubscriber();
  auto reader = d->AddSubscriber();
  EXPECT_EQ(idle.Capacity(), 100u);

  for (int i = 0; i < 100; i++)
    d->Distribute(i);
  auto got = drain(reader);
  for (int i = 100; i < 150; i++)
    d->Distribute(i);
  auto rest = drain(reader);
  got.insert(got.end(), rest.begin(), rest.end());

  EXPECT_EQ(got, range(0, 150));
  EXPECT_EQ(drain(idle), range(0, 100));
}

TEST(DistributorTest, RemoveSubscriberLetsReaderDrainThenEnds) {
  auto d = NewDistributor<int>();
  auto gone = d->AddSubscriber();
  auto stays = d->AddSubscriber();
  for (int i = 0; i < 3; i++)
    d->Distribute(i);

  d->RemoveSubscriber(gone);
  d->RemoveSubscriber(gone);           // a second removal changes nothing
  d->RemoveSubscriber(Chan<int>(100)); // nor does an unknown queue
  d->Distribute(3);

  for (int i = 0; i < 3; i++)
    EXPECT_EQ(gone.Recv(), std::optional<int>(i));
  EXPECT_EQ(gone.Recv(), std::nullopt);
  EXPECT_EQ(drain(stays), range(0, 4));
}

TEST(DistributorTest, ResetEndsEveryReaderAndStaysUsable) {
  auto d = NewDistributor<int>();
  d->Distribute(-1); // no subscribers: lost

  std::vector<Chan<int>> subs;
  for (int i = 0; i < 3; i++)
    subs.push_back(d->AddSubscriber());
  d->Distribute(7);

  // Readers blocked in Recv wake up on Reset after taking the value already queued.
  std::vector<std::vector<int>> seen(subs.size());
  std::vector<std::thread> readers;
  for (size_t i = 0; i < subs.size(); i++) {
    readers.emplace_back([&, i] {
      while (auto v = subs[i].Recv())
        seen[i].push_back(*v);
    });
  }
  d->Reset();
  for (auto& t : readers)
    t.join();
  for (const auto& s : seen)
    EXPECT_EQ(s, std::vector<int>{7});

  d->Distribute(8); // nobody is subscribed now
  auto later = d->AddSubscriber();
  d->Distribute(9);
  EXPECT_EQ(drain(later), std::vector<int>{9});
  for (const auto& s : subs)
    EXPECT_TRUE(s.Closed());
}

// Several publishers, a steady reader and a thread that keeps subscribing and unsubscribing, all
// at once. Meant to be run under ThreadSanitizer as well; checks that each publisher's values
// reach a reader in publishing order and that every reader ends once its queue is closed.
TEST(DistributorTest, ConcurrentPublishSubscribeAndReset) {
  constexpr int kPublishers = 4;
  constexpr int kPerPublisher = 2000;
  auto d = NewDistributor<int>();
  auto steady = d->AddSubscriber();

  std::atomic<bool> orderOk{true};
  std::atomic<int> steadyCount{0};
  std::thread reader([&] {
    std::vector<int> last(kPublishers, -1);
    while (auto v = steady.Recv()) {
      int pub = *v / kPerPublisher, seq = *v % kPerPublisher;
      if (seq <= last[pub]) orderOk = false;
      last[pub] = seq;
      steadyCount++;
    }
  });

  std::atomic<bool> publishing{true};
  std::atomic<int> churned{0};
  std::thread churn([&] {
    while (publishing) {
      auto sub = d->AddSubscriber();
      sub.TryRecv();
      d->RemoveSubscriber(sub);
      while (sub.TryRecv()) {
      }
      if (!sub.Closed()) orderOk = false;
      churned++;
    }
  });

  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; p++) {
    publishers.emplace_back([&, p] {
      for (int i = 0; i < kPerPublisher; i++)
        d->Distribute(p * kPerPublisher + i);
    });
  }
  for (auto& t : publishers)
    t.join();
  ASSERT_TRUE(test::WaitUntil([&] { return churned.load() > 0; }));
  publishing = false;
  churn.join();

  d->Reset();
  reader.join();
  EXPECT_TRUE(orderOk);
  EXPECT_GT(steadyCount.load(), 0);
  EXPECT_LE(steadyCount.load(), kPublishers * kPerPublisher);
}

} // namespace
} // namespace agent
