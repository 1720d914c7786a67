/*
 * Integration tests for dynamic L4 endpoints, run against real iperf3 servers, a key-value
 * database and a pid directory inside a temporary folder. The fixture wires a Database, an
 * L4Processes over a HookRunner and a DynamicEndpoints with a port range per process, and loads
 * both API keys. In TearDown it stops every process and waits for the list to empty. Tests reserve
 * endpoints, drive CheckDynamicServers by hand or from a timed handler, and judge the results from
 * Reserved(), the live process list and counts of log messages. HookRunner runs test code inside a
 * check, right after its process listing, to stage races between listing and reserving.
 */
#include "l4server/dynamic_endpoints.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <filesystem>

#include "core/security_key.hpp"
#include "core/timed_event_manager.hpp"
#include "store/repository.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace agent::l4server {
namespace {

using namespace std::chrono_literals;

// The real runner, with a hook that runs once right after the next process listing returned.
class HookRunner : public ProcessRunner {
public:
  // Forwards unchanged to the default runner; only the timed variant below carries the hook.
  Error ExecWatchableCommand(const Context& ctx, const Chan<std::string>& lines,
                             const std::vector<std::string>& args) override {
    return DefaultProcessRunner().ExecWatchableCommand(ctx, lines, args);
  }
  CommandOutput ExecCancellableCommand(const Context& ctx,
                                       const std::vector<std::string>& args) override {
    return DefaultProcessRunner().ExecCancellableCommand(ctx, args);
  }
  CommandOutput ExecCancellableCommandWithTimeout(const Context& ctx, int timeoutSec,
                                                  const std::vector<std::string>& args) override {
    CommandOutput out =
        DefaultProcessRunner().ExecCancellableCommandWithTimeout(ctx, timeoutSec, args);
    // Only process listings, recognised by a leading ps argument, fire the hook; args must not be
    // empty, since front() on an empty vector is undefined.
    if (args.front() == "ps") {
      std::function<void()> hook;
      {
        std::lock_guard lk(mu_);
        // Swapping the hook out under the lock makes it fire once. Calling it after the lock is
        // released lets it call AfterNextListing or sleep without deadlocking on the non-recursive
        // mutex or stalling other callers.
        hook.swap(afterListing_);
      }
      if (hook) hook();
    }
    return out;
  }
  // Replaces any hook that has not fired yet; the next ps listing uses it up.
  void AfterNextListing(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    afterListing_ = std::move(fn);
  }

private:
  std::mutex mu_;
  std::function<void()> afterListing_;
};

class DynamicEndpointsTest : public ::testing::Test {
protected:
  void SetUp() override {
    pidDir_ = dir_.Join("l4pid");
    std::filesystem::create_directories(pidDir_);
    auto db = Database::Open(dir_.Join("keyval.db"));
    ASSERT_TRUE(db.ok());
    kv_ = *db;
    ASSERT_FALSE(MigrateRecords<KeyValDbEntry>(*kv_));
    procs_ = std::make_unique<L4Processes>(runner_, pidDir_, "-eo pid,args", Logger());
    // Gives each test process its own window 40 ports apart. For example, pid 12345 gives 12345 %
    // 50 = 45, so the ports run from 42800 up to 42824.
    const int64_t first = 41000 + (getpid() % 50) * 40;
    dyn_ = std::make_unique<DynamicEndpoints>(kv_, *procs_, Logger(), PortRange{first, first + 24});
    // Loads the stored keys first. With false, GetOrGenerateApiKey returns the existing value, and
    // the first run creates one.
    dyn_->RefreshApiKeys();
    key1_ = dyn_->GetOrGenerateApiKey(kApiKey1, false)->Value;
    key2_ = dyn_->GetOrGenerateApiKey(kApiKey2, false)->Value;
  }
  void TearDown() override {
    procs_->StopAll(2s);
    // Nothing started from this pid directory survives the test.
    EXPECT_TRUE(test::WaitUntil([&] { return procs_->GetProcessList(false, false)->empty(); }));
  }

  // ApiCheck is derived from the owner and key1_, so it passes only when checked against that same
  // owner.
  L4DynamicEndpointReservation reservation(const std::string& owner, int64_t count,
                                           int64_t seconds) {
    L4DynamicEndpointReservation r;
    r.Owner = owner;
    r.ApiCheck = BadSecurityKey(owner, key1_);
    r.Count = count;
    r.DurationSec = seconds;
    return r;
  }
  // A listing error counts as not running.
  bool running(const std::string& id) {
    auto list = procs_->GetProcessList(false, true);
    return list.ok() && list->count(id);
  }

  // Installed before the services are made, so their loggers write to it.
  test::LogCapture logs;
  test::TempDir dir_;
  std::string pidDir_;
  std::shared_ptr<Database> kv_;
  // runner_ is declared before procs_ and kv_ before dyn_, so each is built before the service
  // that takes it and destroyed after it.
  HookRunner runner_;
  std::unique_ptr<L4Processes> procs_;
  std::unique_ptr<DynamicEndpoints> dyn_;
  std::string key1_, key2_;
};

TEST_F(DynamicEndpointsTest, SecurityCheck) {
  struct Case {
    std::string owner;
    std::string key;
    std::string want;
    size_t warnings;
  };
  // A check value made from either stored key passes, the one from the second key with a single
  // warning. One made for another owner, or the raw key itself, fails as invalid after two
  // warnings. An empty owner fails before any key check and logs nothing. Warnings are counted as
  // the change in the failure message's log count.
  const std::vector<Case> cases = {
      {"ownerA", BadSecurityKey("ownerA", key1_), "", 0},
      {"ownerA", BadSecurityKey("ownerA", key2_), "", 1},
      {"ownerA", BadSecurityKey("ownerB", key1_), "invalid api key", 2},
      {"ownerA", key1_, "invalid api key", 2},
      {"", BadSecurityKey("", key1_), "missing owner id", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner + " " + c.want);
    size_t before = logs->Count("security key check failed for dynamic server operation");
    EXPECT_EQ(dyn_->DoSecurityCheck(c.key, c.owner).Text(), c.want);
    EXPECT_EQ(logs->Count("security key check failed for dynamic server operation") - before,
              c.warnings);
  }
  // Neither key values nor security keys reach the log.
  for (const auto& secret : {key1_, key2_, BadSecurityKey("ownerA", key1_)})
    EXPECT_EQ(logs->Text().find(secret), std::string::npos);
}

TEST_F(DynamicEndpointsTest, ApiKeysAreKeptAndRegenerated) {
  EXPECT_EQ(key1_.size(), 20u);
  EXPECT_NE(key1_, key2_);
  auto again = dyn_->GetOrGenerateApiKey(kApiKey1, false);
  EXPECT_EQ(again->Value, key1_);

  // true forces a new value even though one is stored; the value itself is not logged.
  auto fresh = dyn_->GetOrGenerateApiKey(kApiKey1, true);
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(fresh->Value, key1_);
  EXPECT_EQ(logs->Count("regenerating api key"), 1u);
  EXPECT_EQ(logs->Text().find(fresh->Value), std::string::npos);
  // The old key stops working at once, the other one keeps working.
  EXPECT_TRUE(dyn_->DoSecurityCheck(BadSecurityKey("o", key1_), "o"));
  EXPECT_FALSE(dyn_->DoSecurityCheck(BadSecurityKey("o", fresh->Value), "o"));
  EXPECT_FALSE(dyn_->DoSecurityCheck(BadSecurityKey("o", key2_), "o"));

  // A new service on the same database sees the stored keys.
  DynamicEndpoints other(kv_, *procs_, Logger());
  other.RefreshApiKeys();
  auto keys = other.ApiKeys();
  ASSERT_EQ(keys.size(), 2u);
  // Keys come back in order with kApiKey1 first, now holding the regenerated value.
  EXPECT_EQ(keys[0].Key, kApiKey1);
  EXPECT_EQ(keys[0].Value, fresh->Value);
  EXPECT_EQ(keys[1].Value, key2_);
}

TEST_F(DynamicEndpointsTest, ReservationErrors) {
  L4DynamicEndpointReservation bad = reservation("o", 1, 5);
  bad.ApiCheck = "nope";
  // A wrong check value fails validation before the count is looked at.
  auto r = dyn_->ActiveEPReserve(Context(), bad);
  EXPECT_EQ(r.error().Text(), "validation error: \ninvalid api key");
  EXPECT_TRUE(Is(r.error(), ErrValidation()));

  // A count of zero succeeds with an empty list.
  auto zero = dyn_->ActiveEPReserve(Context(), reservation("o", 0, 5));
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(zero->empty());

  // 26 is more ports than the fixture's range holds, so the whole request fails: nothing stays
  // reserved and no server is started.
  auto tooMany = dyn_->ActiveEPReserve(Context(), reservation("o", 26, 5));
  EXPECT_EQ(tooMany.error().Text(), "command failure\n- insufficient ports available");
  EXPECT_TRUE(Is(tooMany.error(), ErrCommandFailure()));
  EXPECT_TRUE(dyn_->Reserved().empty());
  EXPECT_TRUE(procs_->GetProcessList(false, false)->empty());

  L4DynamicEndpointRelease rel{"nope", "o"};
  EXPECT_EQ(dyn_->ActiveEPRelease(rel).Text(), "validation error: \ninvalid api key");
}

TEST_F(DynamicEndpointsTest, ReserveUseReleaseAndExpire) {
  auto a = dyn_->ActiveEPReserve(Context(), reservation("ownerA", 2, 3));
  ASSERT_TRUE(a.ok()) << a.error().Text();
  ASSERT_EQ(a->size(), 2u);
  // The requested 3 seconds are raised to a minimum of 5, with one log line for the request.
  EXPECT_EQ((*a)[0].Duration, 5);
  // Ports within one request are handed out in rising order.
  EXPECT_LT((*a)[0].Port, (*a)[1].Port);
  EXPECT_EQ(logs->Count("overriding dynamic server duration with minimum seconds"), 1u);
  for (const auto& inst : *a) {
    EXPECT_EQ(inst.Id.size(), 10u);
    EXPECT_GT(inst.Proc, 0);
    EXPECT_TRUE(running(inst.Id));
  }
  // JSON keeps the owner and the release flag to the endpoint.
  EXPECT_EQ(ToJson((*a)[0]).count("owner"), 0u);

  auto b = dyn_->ActiveEPReserve(Context(), reservation("ownerB", 1, 30));
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(b->size(), 1u);

  // One test on the first instance of A: the one-shot server exits afterwards.
  auto client =
      test::Run({"iperf3", "-c", "127.0.0.1", "-p", std::to_string((*a)[0].Port), "-t", "1", "-J"});
  EXPECT_EQ(client.exitCode, 0) << client.out;
  ASSERT_TRUE(test::WaitUntil([&] { return !running((*a)[0].Id); }));

  // This check finds A's first instance missing from the process list and drops its reservation,
  // leaving A's second instance and B's.
  dyn_->CheckDynamicServers(Context());
  EXPECT_EQ(logs->Count("dynamic L4 server instance not found"), 1u);
  EXPECT_EQ(logs->Count("unreleased dynamic L4 server instance found, removing"), 1u);
  EXPECT_EQ(dyn_->Reserved().size(), 2u);
  EXPECT_EQ(dyn_->Reserved().count((*a)[0].Port), 0u);

  // Release by an owner holding nothing, then by B: A's instance is untouched.
  EXPECT_FALSE(dyn_->ActiveEPRelease({BadSecurityKey("nobody", key2_), "nobody"}));
  EXPECT_FALSE(dyn_->ActiveEPRelease({BadSecurityKey("ownerB", key1_), "ownerB"}));
  dyn_->CheckDynamicServers(Context());
  auto left = dyn_->Reserved();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.begin()->second.Id, (*a)[1].Id);
  EXPECT_TRUE(test::WaitUntil([&] { return !running((*b)[0].Id); }));
  EXPECT_TRUE(running((*a)[1].Id));

  // The freed port is offered again, lowest first.
  auto c = dyn_->ActiveEPReserve(Context(), reservation("ownerC", 1, 30));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)[0].Port, (*a)[0].Port);

  // A's remaining instance outlives its 5 seconds plus the grace of 10.
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        dyn_->CheckDynamicServers(Context());
        return dyn_->Reserved().count((*a)[1].Port) == 0;
      },
      40s));
  EXPECT_EQ(logs->Count("dynamic server exceeded duration"), 1u);
  EXPECT_TRUE(test::WaitUntil([&] { return !running((*a)[1].Id); }));
}

TEST_F(DynamicEndpointsTest, ProcessesWithoutReservationAreEnded) {
  // The port is 41999 minus pid % 100, e.g. pid 12345 gives 41954. The pid file is named like a
  // dynamic instance with id Stray, but no reservation exists for it.
  const std::string pidFile = PidFilePath(pidDir_, "Stray", "dynamic", 41999 - getpid() % 100);
  // Started without a process group of its own, which the test helpers would end.
  CommandOutput start = ExecCancellableCommand(
      Context(),
      {"iperf3", "-s", "-1", "-p", std::to_string(41999 - getpid() % 100), "-D", "-I", pidFile});
  ASSERT_FALSE(start.err) << start.output;
  ASSERT_TRUE(test::WaitUntil([&] { return running("Stray"); }));
  dyn_->CheckDynamicServers(Context());
  EXPECT_EQ(logs->Count("terminating unnecessary dynamic ep instances"), 1u);
  EXPECT_TRUE(test::WaitUntil([&] { return !running("Stray"); }));
}

// A reservation that lands between the check's process listing and its look at the
// reservations runs although the listing missed it: it must neither be dropped nor ended.
TEST_F(DynamicEndpointsTest, ReservationDuringListingSurvivesTheCheck) {
  std::vector<L4DynamicEndpointInstance> made;
  // The hook runs inside the first check after its listing, so the listing misses the reservation
  // it makes, while the later look at the reservations includes it.
  runner_.AfterNextListing([&] {
    auto r = dyn_->ActiveEPReserve(Context(), reservation("racer", 1, 30));
    ASSERT_TRUE(r.ok());
    made = *r;
  });
  dyn_->CheckDynamicServers(Context());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(dyn_->Reserved().count(made[0].Port), 1u);
  // A second check, with nothing racing, must also keep the instance and its server.
  dyn_->CheckDynamicServers(Context());
  EXPECT_EQ(dyn_->Reserved().count(made[0].Port), 1u);
  EXPECT_TRUE(running(made[0].Id));
  EXPECT_EQ(logs->Count("unreleased dynamic L4 server instance found, removing"), 0u);
  EXPECT_EQ(logs->Count("terminating unnecessary dynamic ep instances"), 0u);
}

// Reservations keep coming while the check runs every second with a slow listing; every
// instance stays reserved and running until its owner releases it.
TEST_F(DynamicEndpointsTest, ReservationsRacingCheckEverySecond) {
  auto tm = NewTimedEventHandler("L4_SVR", false);
  std::atomic<bool> slow{true};
  OnTimedEventHandler check;
  check.Name = "l4_dynamic_check";
  check.Timer = 1s;
  check.RunOnStart = true;
  // Arms a 300ms pause after each listing while slow is set, so reservations keep landing inside
  // the check.
  check.Handler = [&](const Context& ctx) {
    // Widen the gap between listing and snapshot, where reservations race the check.
    if (slow) runner_.AfterNextListing([] { std::this_thread::sleep_for(300ms); });
    dyn_->CheckDynamicServers(ctx);
  };
  // AddEventHandler returns an error, which is empty on success.
  ASSERT_FALSE(tm->AddEventHandler(std::move(check)));
  tm->Start();

  std::vector<L4DynamicEndpointInstance> all;
  const auto until = std::chrono::steady_clock::now() + 3500ms;
  // Reserves every 120 milliseconds until 3.5 seconds pass or 20 instances exist, so several
  // one-second checks overlap the reservations.
  while (std::chrono::steady_clock::now() < until && all.size() < 20) {
    auto r = dyn_->ActiveEPReserve(Context(), reservation("racer", 1, 30));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    all.insert(all.end(), r->begin(), r->end());
    std::this_thread::sleep_for(120ms);
  }
  // At least two more checks see every instance.
  const size_t checks = logs->Count("starting dynamic server check");
  // Waits until the count of "checking dynamic L4 servers" lines exceeds the count of "starting
  // dynamic server check" lines taken above by two.
  ASSERT_TRUE(test::WaitUntil(
      [&] { return logs->Count("checking dynamic L4 servers") >= checks + 2; }, 20s));
  slow = false;
  auto reserved = dyn_->Reserved();
  for (const auto& inst : all) {
    EXPECT_EQ(reserved.count(inst.Port), 1u) << inst.Id;
    EXPECT_TRUE(running(inst.Id)) << inst.Id;
  }
  EXPECT_EQ(logs->Count("unreleased dynamic L4 server instance found, removing"), 0u);
  EXPECT_EQ(logs->Count("terminating unnecessary dynamic ep instances"), 0u);

  // One release for the racer owner frees all of its instances, after which the reservation map
  // empties.
  EXPECT_FALSE(dyn_->ActiveEPRelease({BadSecurityKey("racer", key1_), "racer"}));
  EXPECT_TRUE(test::WaitUntil([&] { return dyn_->Reserved().empty(); }));
  // The timer stops only after the release has taken effect; the waits below then confirm that
  // every server has ended.
  tm->Stop();
  for (const auto& inst : all)
    EXPECT_TRUE(test::WaitUntil([&] { return !running(inst.Id); })) << inst.Id;
}

} // namespace
} // namespace agent::l4server
