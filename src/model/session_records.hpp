#pragma once
// Survey sessions: plans, sequences, locations and the stored test results.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "model/db_model.hpp"
#include "model/measurements.hpp"
#include "model/refdata_records.hpp"

namespace agent {

// A walking route within a session; owns locations and tests through their sequence column.
struct SessionSequence : DbModel {
  std::string Name;
  std::string Notes;
  std::string SessionId;
};

// A copy of a floor plan inside a session.
struct SessionPlan : LevelPlan {
  std::string SessionId;
};

struct SessionLocationInfo {
  int64_t X = 0;
  int64_t Y = 0;
  std::string SessionPlanId;
  std::string SessionSequenceId;
};

// A point on a plan within a sequence.
struct SessionLocation : DbModel, SessionLocationInfo {
  std::string SessionId;
};

// A location that a test reached, and when.
struct TestLocation : DbModel {
  std::string LocationId; // a SessionLocation's id
  int64_t Reached = 0;    // Unix ms
  std::string SessionTestId;
};

// One stored test result. Data travels as JSON text in Source.
struct SessionTest : DbModel {
  std::string SessionId;
  int64_t Started = 0; // Unix ms
  std::string SessionSequenceId;
  std::optional<std::vector<TestLocation>> Locations;
  std::string Source;
  std::string Note;
  bool Suppress = false;
  SessionTestData Data;

  // Writes Data's JSON text into Source; on failure Source is unchanged.
  Error Encode();
  // Reads Source into Data; text that does not parse leaves Data as it is.
  void Decode();
};

// A session as lists show it.
struct SessionInfo : DbModel {
  std::string Name;
  std::string Notes;
  int64_t ActiveAt = 0; // Unix ms; set at creation, renewed when marked active
  std::optional<std::vector<SessionSequence>> Sequences;
};

struct Session : SessionInfo {
  std::string Report; // opaque to the agent
  std::optional<std::vector<SessionPlan>> Plans;
  std::optional<std::vector<SessionLocation>> Locations;
};

// The session file of an export.
struct SessionExportInfo : DbModel {
  std::string Name;
  std::string Notes;
  int64_t ActiveAt = 0;
  std::optional<std::vector<LevelPlanInfo>> Plans;
  std::optional<std::vector<SessionSequence>> Sequences;
  std::optional<std::vector<SessionLocation>> Locations;
};

AGENT_DECLARE_RECORD(SessionSequence)
AGENT_DECLARE_RECORD(SessionPlan)
AGENT_DECLARE_RECORD(SessionLocationInfo)
AGENT_DECLARE_RECORD(SessionLocation)
AGENT_DECLARE_RECORD(TestLocation)
AGENT_DECLARE_RECORD(SessionTest)
AGENT_DECLARE_RECORD(SessionInfo)
AGENT_DECLARE_RECORD(Session)
AGENT_DECLARE_RECORD(SessionExportInfo)

} // namespace agent
