#pragma once
// The session tracker of a network test: stores every result of the analysis run as a session
// test with the locations the operator reported while it ran, and tells the client that started
// the test ("testd").
//
// Thread-safety: SetLocation may be called from any thread while Track runs on the tracker's
// own thread; the location state has a lock of its own, taken after the command manager's lock.
#include <memory>
#include <string>

#include "command/command_records.hpp"
#include "core/app_state.hpp"
#include "core/chan.hpp"
#include "model/measurements.hpp"
#include "store/database.hpp"

namespace agent {

class SessionTracker {
public:
  virtual ~SessionTracker() = default;
  // The operator has reached the location with this identifier (now).
  virtual void SetLocation(const std::string& locationId) = 0;
  // Stores each result of the stream until the stream ends.
  virtual void Track() = 0;
};

// A tracker for the command cmdId started by clientId, reading dataChan and writing to db (the
// session database; may be null, then results are logged and skipped).
std::shared_ptr<SessionTracker>
createSessionTracker(const std::string& cmdId, const std::string& clientId,
                     Chan<SessionTestData> dataChan, std::shared_ptr<Database> db,
                     const AppState& appState, const NetworkAnalysisConfig& config);

} // namespace agent
