#pragma once
// Records of the test endpoint: its iperf3 server endpoints and its key-value entries.
#include <cstdint>
#include <string>

#include "model/db_model.hpp"

namespace agent {

struct L4TestingEndpoint : DbModel {
  std::string Name;
  int64_t Port = 0;
  std::string Interface;
  bool Active = false;
  bool Disabled = false; // computed, not stored
  bool Default = false;  // computed, not stored
};

struct KeyValDbEntry : DbModel {
  std::string Key;
  std::string Value;
};

AGENT_DECLARE_RECORD(L4TestingEndpoint)
AGENT_DECLARE_RECORD(KeyValDbEntry)

} // namespace agent
