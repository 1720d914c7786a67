#pragma once
// Reference data: test endpoints, parameter sets, metric sets and floor plans.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/db_model.hpp"
#include "model/measurements.hpp"

namespace agent {

// A test endpoint that the analyser measures against.
struct Endpoint : DbModel {
  std::string Name;
  std::string Location;
  std::string Address; // IPv4 address of the endpoint
  int64_t Port = 0;    // port of its iperf3 server
  std::string RspId;
  std::string ApiKey; // presented when dynamic endpoints are reserved there
};

// A named parameter set; Display and DurationSec are computed when it is sent.
struct TestingParameters : DbModel, TestParameters {
  std::string Name;
  std::string Display;
  int64_t DurationSec = 0;
};

// An entry of the built-in metric source catalogue.
struct MetricSource {
  std::string Name;
  int64_t Level = 0;
  std::string Unit;
  std::string Display;
  bool LowBest = false;
  std::string SourceType;
  std::string SourceProperty;
  std::string Icon;
  std::string IconClass;
};

// A threshold for one metric source inside a metric set.
struct Metric {
  int64_t Value = 0;
  std::string MetricSetId; // the owning set's id
  std::string SourceName;  // a catalogue name
  MetricSource Source;     // filled from the catalogue when sent
};

struct MetricSet : DbModel {
  std::string Name;
  std::optional<std::vector<Metric>> Metrics; // null when not read
};

// A floor plan without its image, as lists show it.
struct LevelPlanInfo : DbModel {
  std::string Name;
};

// A floor plan with its image as Base64 text.
struct LevelPlan : LevelPlanInfo {
  std::string Base64;
};

AGENT_DECLARE_RECORD(Endpoint)
AGENT_DECLARE_RECORD(TestingParameters)
AGENT_DECLARE_RECORD(MetricSource)
AGENT_DECLARE_RECORD(Metric)
AGENT_DECLARE_RECORD(MetricSet)
AGENT_DECLARE_RECORD(LevelPlanInfo)
AGENT_DECLARE_RECORD(LevelPlan)

} // namespace agent
