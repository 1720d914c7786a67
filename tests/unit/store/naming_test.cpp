/*
 * Checks that ColumnName and TableName map Go-style identifiers to snake_case. A run of capitals
 * stays one word (UDPBandwidthMB becomes udp_bandwidth_mb). A digit joins the letters before it,
 * and a following capital starts a new word (L4DSCP becomes l4_dscp, Base64 becomes base64). Table
 * names pluralise the last word.
 */
#include "store/naming.hpp"

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(NamingTest, ColumnNames) {
  struct Case {
    const char* field;
    const char* column;
  };
  const Case cases[] = {
      {"Id", "id"},
      {"ApiKey", "api_key"},
      {"MetricSetId", "metric_set_id"},
      {"UDP", "udp"},
      {"UDPBandwidthMB", "udp_bandwidth_mb"},
      {"TCPDuration", "tcp_duration"},
      {"L4DSCP", "l4_dscp"},
      {"L3TOS", "l3_tos"},
      {"Base64", "base64"},
      {"SessionPlanId", "session_plan_id"},
      {"LatencySequential", "latency_sequential"},
      {"X", "x"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ColumnName(c.field), c.column) << c.field;
}

TEST(NamingTest, TableNames) {
  struct Case {
    const char* record;
    const char* table;
  };
  const Case cases[] = {
      {"Endpoint", "endpoints"},
      {"TestingParameters", "testing_parameters"},
      {"MetricSet", "metric_sets"},
      {"LevelPlan", "level_plans"},
      {"KeyValDbEntry", "key_val_db_entries"},
      {"L4TestingEndpoint", "l4_testing_endpoints"},
      {"SessionTest", "session_tests"},
      {"Key", "keys"}, // vowel before the final y: plain "s"
  };
  for (const auto& c : cases)
    EXPECT_EQ(TableName(c.record), c.table) << c.record;
}

} // namespace
} // namespace agent
