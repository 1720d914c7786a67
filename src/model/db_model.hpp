#pragma once
// The identity part that every stored record except metric rows starts with.
#include <cstdint>
#include <string>

#include "core/record.hpp"

namespace agent {

struct DbModel {
  std::string Id;      // primary key, assigned once when the row is created
  int64_t Updated = 0; // Unix ms of the last write through the store
};

AGENT_DECLARE_RECORD(DbModel)

} // namespace agent
