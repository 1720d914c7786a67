#pragma once
// Distributor<T>: fans one stream of values out to any number of subscribers, each reading its
// own bounded queue. A value that does not fit into a subscriber's queue is dropped for that
// subscriber only, so a slow reader never holds up the publisher or the other readers.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/chan.hpp"

namespace agent {

// Capacity of every subscriber queue.
inline constexpr size_t kSubscriberQueueCapacity = 100;

// The publish/subscribe interface. Implementations are thread-safe: any thread may publish,
// subscribe and unsubscribe.
template <class T> class Distributor {
public:
  virtual ~Distributor() = default;

  // A new subscriber queue of capacity 100. The subscriber reads it until it ends, and calls
  // RemoveSubscriber when it stops reading for any other reason.
  virtual Chan<T> AddSubscriber() = 0;
  // Copies value into every subscriber queue that has room; never waits for a reader.
  virtual void Distribute(const T& value) = 0;
  // Removes and closes a queue returned by AddSubscriber; its reader drains what is left and
  // then sees the end. An unknown queue changes nothing.
  virtual void RemoveSubscriber(const Chan<T>& sub) = 0;
  // Closes every subscriber queue and forgets them; later subscribers are added as before.
  virtual void Reset() = 0;
};

// The generic implementation. Publishing takes the read lock so publishers run side by side;
// subscribing, unsubscribing and resetting take the write lock. Because queues are closed only
// under the write lock, a publisher never writes to a queue that has been closed.
template <class T> class GenDistributor final : public Distributor<T> {
public:
  Chan<T> AddSubscriber() override {
    Chan<T> sub(kSubscriberQueueCapacity);
    std::unique_lock lk(mtx_);
    subs_.push_back(sub);
    return sub;
  }

  void Distribute(const T& value) override {
    std::shared_lock lk(mtx_);
    // TrySend only takes the queue's own short lock, so holding the read lock here never waits
    // on a reader.
    for (const auto& sub : subs_)
      sub.TrySend(value);
  }

  void RemoveSubscriber(const Chan<T>& sub) override {
    std::unique_lock lk(mtx_);
    auto it =
        std::find_if(subs_.begin(), subs_.end(), [&](const Chan<T>& s) { return s.SameAs(sub); });
    if (it == subs_.end()) return;
    it->Close();
    subs_.erase(it);
  }

  void Reset() override {
    std::unique_lock lk(mtx_);
    for (const auto& sub : subs_)
      sub.Close();
    subs_.clear();
  }

private:
  std::shared_mutex mtx_;     // guards subs_
  std::vector<Chan<T>> subs_; // subscriber queues in the order of subscription
};

// A new, empty distributor.
template <class T> std::shared_ptr<Distributor<T>> NewDistributor() {
  return std::make_shared<GenDistributor<T>>();
}

} // namespace agent
