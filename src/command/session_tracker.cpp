/*
 * Implements the session tracker. Track drains the analysis result queue on the worker's thread;
 * store turns each result into a SessionTest row and its TestLocation rows, written in one
 * database transaction, and then queues a "testd" socket message for the client that started the
 * test. SetLocation, called through the manager, replaces the current location under locMtx_ and,
 * in moving mode, appends it to the list that store takes and resets after each result. An
 * encoding failure, a null database or a failed transaction skips that result's notification, but
 * Track keeps reading.
 */
#include "command/session_tracker.hpp"

#include <mutex>
#include <vector>

#include "core/logger.hpp"
#include "core/utils.hpp"
#include "model/session_records.hpp"
#include "store/repository.hpp"

namespace agent {
namespace {

class sessionTracker final : public SessionTracker {
public:
  // log_ is built from cmdId_, which is declared before it and so is already set when the logger
  // name "ST_" plus the command id is formed.
  sessionTracker(std::string cmdId, std::string clientId, Chan<SessionTestData> dataChan,
                 std::shared_ptr<Database> db, AppState appState, NetworkAnalysisConfig config)
      : cmdId_(std::move(cmdId)), clientId_(std::move(clientId)), appState_(std::move(appState)),
        config_(std::move(config)), dataChan_(std::move(dataChan)), log_(GetLogger("ST_" + cmdId_)),
        db_(std::move(db)) {}

  void SetLocation(const std::string& locationId) override {
    TestLocation loc;
    loc.LocationId = locationId;
    // Reached is the time of the call in Unix milliseconds.
    loc.Reached = UnixMilliSecondAndTime().UnixMilli;
    std::lock_guard lk(locMtx_);
    currentLoc_ = loc;
    // In standing mode only the current location changes; in moving mode, starting at A and then
    // reaching B and C gives the list A, B, C for the next result.
    if (config_.Moving) locationList_.push_back(std::move(loc));
  }

  void Track() override {
    log_.Debug("starting result tracking");
    while (auto data = dataChan_.Recv()) {
      log_.Debug("received test result");
      store(std::move(*data));
    }
    log_.Debug("finished result tracking");
  }

private:
  void store(SessionTestData data) {
    SessionTest test;
    test.SessionId = config_.SessionId;
    test.SessionSequenceId = config_.SequenceId;
    test.Started = data.Result.Started;
    test.Data = std::move(data);
    // Locations is an optional and is given an empty list here so the block below can fill it.
    test.Locations.emplace();
    {
      // Moving: every location reached since the previous result, starting with the one that
      // was current when it was stored; standing: the current location alone.
      std::lock_guard lk(locMtx_);
      if (config_.Moving)
        *test.Locations = locationList_;
      else
        test.Locations->push_back(currentLoc_);
      // After the A, B, C example the list becomes just C, so the next result starts from where
      // the operator is now.
      locationList_ = {currentLoc_};
    }
    // A result that cannot be encoded is dropped before the database is touched.
    if (Error err = test.Encode()) {
      log_.Error("cannot store test result, serialization error", {{"error", err}});
      return;
    }
    if (!db_) {
      log_.Error("cannot store test result, database unavailable");
      return;
    }
    // An error from either insert is returned from the lambda, and the whole transaction reports
    // it.
    Error err = db_->Transaction([&]() -> Error {
      if (Error e = Create(*db_, test)) return e;
      // test.Id, read after Create, links every location row; each location's own Id is cleared
      // before CreateAll.
      for (auto& loc : *test.Locations) {
        loc.Id.clear();
        loc.SessionTestId = test.Id;
      }
      return CreateAll(*db_, *test.Locations);
    });
    if (err) {
      log_.Error("session test add failed", {{"error", err}, {"sessionId", config_.SessionId}});
      return;
    }
    SocketMessage msg;
    msg.ClientId = clientId_;
    msg.Message.MsgType = "testd";
    // The notification carries the command id and the stored test's id, and is queued only after
    // the transaction has succeeded.
    msg.Message.Data = ToJson(SessionTestNotification{cmdId_, test.Id});
    msg.Message.Ts = UnixMilliSecondAndTime().UnixMilli;
    if (Error e = appState_.Channels->QueueSocketMessage(msg))
      log_.Warn("unable to send test notification socket message", {{"error", e}});
  }

  const std::string cmdId_;
  const std::string clientId_;
  const AppState appState_;
  const NetworkAnalysisConfig config_;
  const Chan<SessionTestData> dataChan_;
  const Logger log_;
  const std::shared_ptr<Database> db_;

  std::mutex locMtx_;                      // guards currentLoc_ and locationList_
  TestLocation currentLoc_;                // where the operator is now
  std::vector<TestLocation> locationList_; // reached since the last stored result (moving)
};

} // namespace

std::shared_ptr<SessionTracker>
createSessionTracker(const std::string& cmdId, const std::string& clientId,
                     Chan<SessionTestData> dataChan, std::shared_ptr<Database> db,
                     const AppState& appState, const NetworkAnalysisConfig& config) {
  // The tracker is returned as a shared_ptr because the command and its worker both hold it.
  return std::make_shared<sessionTracker>(cmdId, clientId, std::move(dataChan), std::move(db),
                                          appState, config);
}

} // namespace agent
