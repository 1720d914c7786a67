#pragma once
// One agent in mode prb shared by the session tests, with helpers that build sessions over the
// REST API and write the stored test results that the network test tracker would write.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/agent_fixture.hpp"

namespace agent {

using json = nlohmann::ordered_json;

// An identifier that no row has.
inline constexpr char kUnknownId[] = "00000000-0000-4000-8000-000000000000";

// Each test suite deriving from it starts its own agent and stops it at the end.
class SessionApiTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    agent_ = new test::RunningAgent("prb");
    ASSERT_TRUE(agent_->Started()) << agent_->Output();
  }
  static void TearDownTestSuite() {
    EXPECT_TRUE(agent_->Stop()) << agent_->Output();
    delete agent_;
    agent_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(agent_ && agent_->Started()); }

  static test::HttpReply api(const std::string& method, const std::string& path,
                             const std::string& body = "") {
    return agent_->Api(method, "/api" + path, body);
  }
  // The JSON answer of a request that must succeed (null for a status-only answer).
  static json ok(const std::string& method, const std::string& path, const std::string& body = "") {
    test::HttpReply r = api(method, path, body);
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    return r.status == 200 && !r.body.empty() && r.body != "OK" ? json::parse(r.body) : json();
  }
  static std::vector<std::string> keysOf(const json& obj) {
    std::vector<std::string> keys;
    for (auto it = obj.begin(); it != obj.end(); ++it)
      keys.push_back(it.key());
    return keys;
  }

  // Runs statements on the session database with the sqlite3 shell and returns what it printed
  // (one row a line, columns separated by "|"), without the last line break.
  static std::string sql(const std::string& statements) {
    auto r = test::Run(
        {"sqlite3", "-cmd", ".timeout 5000", agent_->Svc().Join("data/db/session.db"), statements});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out.empty() ? "" : r.out.substr(0, r.out.find_last_not_of('\n') + 1);
  }
  static int count(const std::string& query) { return std::stoi(sql(query)); }
  static std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text)
      out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }

  static std::string createSession(const std::string& name) {
    return ok("POST", "/sessions", json{{"name", name}}.dump())["id"];
  }
  static std::string addSequence(const std::string& sid, const std::string& name) {
    return ok("POST", "/sessions/" + sid + "/seq", json{{"name", name}}.dump())["id"];
  }
  // A level plan in the reference data, copied into the session.
  static std::string addPlan(const std::string& sid, const std::string& name = "Floor",
                             const std::string& base64 = "QUJDRA==") {
    std::string level = ok("POST", "/plans", json{{"name", name}, {"base64", base64}}.dump())["id"];
    return ok("POST", "/sessions/" + sid + "/plan", json{{"planId", level}}.dump())["id"];
  }
  static std::string addLocation(const std::string& sid, const std::string& planId,
                                 const std::string& seqId, int x, int y) {
    json body = {{"x", x}, {"y", y}, {"planId", planId}, {"sequenceId", seqId}};
    return ok("POST", "/sessions/" + sid + "/loc", body.dump())["id"];
  }
  // A stored test result reaching the given locations (one test location each, in order).
  static void addTest(const std::string& sid, const std::string& seqId, const std::string& id,
                      int64_t started, const std::vector<std::string>& locIds,
                      bool suppress = false, const std::string& source = "{}") {
    std::string s = "INSERT INTO session_tests (id, updated, session_id, started, "
                    "session_sequence_id, source, note, suppress) VALUES (" +
                    quote(id) + ", 1, " + quote(sid) + ", " + std::to_string(started) + ", " +
                    quote(seqId) + ", " + quote(source) + ", '', " + (suppress ? "1" : "0") + ");";
    for (size_t i = 0; i < locIds.size(); i++)
      s += "INSERT INTO test_locations (id, updated, location_id, reached, session_test_id) "
           "VALUES (" +
           quote(id + "-tl" + std::to_string(i)) + ", 1, " + quote(locIds[i]) + ", " +
           std::to_string(started + static_cast<int64_t>(i)) + ", " + quote(id) + ");";
    sql(s);
  }
  // A fresh identifier for rows written by a test.
  static std::string newId(const std::string& prefix) {
    static int n = 0;
    return prefix + "-" + std::to_string(++n) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  }

  inline static test::RunningAgent* agent_ = nullptr;
};

} // namespace agent
