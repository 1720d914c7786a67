// Reference data over the REST API of the real agent: plans, parameter sets, endpoints and
// metric sets, their validation, partial updates, 404s and what is stored.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/agent_fixture.hpp"

namespace agent {
namespace {

using json = nlohmann::ordered_json;
using test::HttpReply;
using test::RunningAgent;

// Extra settings for the agent that the whole suite shares. It is started in mode "prb".
const char kSettings[] = R"("analysis": {"l4": {"intervalBufferMs": 500}})";

// All tests in the suite share one agent, so rows created by one test are still there in later
// ones. Counts such as the six parameter sets or the single plan assume that no other test leaves
// rows in that table.
class RefDataTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    agent_ = new RunningAgent("prb", kSettings);
    // The agent's output goes with the failure, so a start problem can be read from the test log.
    ASSERT_TRUE(agent_->Started()) << agent_->Output();
  }
  static void TearDownTestSuite() {
    // Stopping is checked with EXPECT rather than ASSERT, so the agent is deleted even when it
    // does not stop cleanly.
    EXPECT_TRUE(agent_->Stop()) << agent_->Output();
    delete agent_;
  }
  // The JSON answer of a request that must succeed.
  static json ok(const std::string& method, const std::string& path, const std::string& body = "") {
    HttpReply r = agent_->Api(method, path, body);
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    // A non-200 answer gives null JSON instead of parsing an error body. So does an empty body, or
    // the plain "OK" that a delete answers. Callers can then read fields without a parse exception
    // on those answers.
    return r.status == 200 && !r.body.empty() && r.body != "OK" ? json::parse(r.body) : json();
  }
  // One value from the reference database, read with the sqlite3 shell.
  static std::string sql(const std::string& query) {
    // Reads the agent's reference database file directly, beside the API, so a test can check what
    // was really stored.
    auto r = test::Run({"sqlite3", agent_->Svc().Join("data/db/refdata.db"), query});
    // Cuts the trailing line breaks: "1\n" becomes "1". When the output is only line breaks, npos
    // + 1 wraps to 0 and the result is "".
    return r.out.empty() ? "" : r.out.substr(0, r.out.find_last_not_of('\n') + 1);
  }
  static RunningAgent* agent_;
};
// Stays null until SetUpTestSuite runs.
RunningAgent* RefDataTest::agent_ = nullptr;

TEST_F(RefDataTest, PlansKeepTheirImageOutOfListsAndUpdatesOnlyWriteWhatIsSent) {
  json created = ok("POST", "/api/plans", R"({"name": "Ground", "base64": "iVBORw0KGgo="})");
  ASSERT_TRUE(created.contains("id"));
  // Three fields in the create answer means the image sent in base64 is not echoed back.
  EXPECT_EQ(created.size(), 3u) << created.dump();
  const std::string id = created["id"];
  // 36 characters is the length of a UUID in its hyphenated text form.
  EXPECT_EQ(id.size(), 36u);

  json listed = ok("GET", "/api/plans");
  ASSERT_EQ(listed.size(), 1u);
  // The list entry equals the create answer, so lists leave the image out as well.
  EXPECT_EQ(listed[0], created);
  EXPECT_EQ(ok("GET", "/api/plans/" + id)["base64"], "iVBORw0KGgo=");

  // Only id and name are sent. The base64 field is absent, and the stored image must survive that.
  json patched = ok("PATCH", "/api/plans", R"({"id": ")" + id + R"(", "name": "Level 0"})");
  EXPECT_EQ(patched["name"], "Level 0");
  // GE rather than GT, because the create and the update can fall within the same clock tick.
  EXPECT_GE(patched["updated"].get<int64_t>(), created["updated"].get<int64_t>());
  json full = ok("GET", "/api/plans/" + id);
  EXPECT_EQ(full["name"], "Level 0");
  EXPECT_EQ(full["base64"], "iVBORw0KGgo=") << "an empty field keeps the stored image";

  EXPECT_EQ(agent_->Api("PATCH", "/api/plans", R"({"id": "nope", "name": "x"})").status, 404);
  // "1" holds only while this plan is the only one in the table.
  EXPECT_EQ(sql("SELECT count(*) FROM level_plans"), "1") << "an update never creates a row";

  // A successful delete answers a plain "OK" body, not JSON.
  EXPECT_EQ(agent_->Api("DELETE", "/api/plans/" + id).body, "OK");
  EXPECT_EQ(agent_->Api("GET", "/api/plans/" + id).status, 404);
  // Deleting a plan that is already gone still answers 200. Metric sets answer 404 in that case,
  // as the last metric test shows.
  EXPECT_EQ(agent_->Api("DELETE", "/api/plans/" + id).status, 200);
}

TEST_F(RefDataTest, WritesAreValidated) {
  // Validation messages start with "validation error: " and a line break, then the rule that
  // failed.
  const std::string nameRequired = "validation error: \nname is required";
  const std::string noId = "validation error: \nno id provided in update";
  struct Case {
    std::string method, path, body;
    long status;
    std::string val; // expected "val" of the answer, or a part of the plain body
  } cases[] = {
      {"POST", "/api/plans", R"({"name": ""})", 400, nameRequired},
      {"POST", "/api/params", R"({"l3": true})", 400, nameRequired},
      {"POST", "/api/endpoints", R"({"address": "10.0.0.1"})", 400, nameRequired},
      {"POST", "/api/metrics", R"({"name": "", "metrics": [{"sourceName": "tcpMb"}]})", 400,
       nameRequired},
      {"PATCH", "/api/plans", R"({"name": "a"})", 400, noId},
      {"PATCH", "/api/params", R"({"name": "a"})", 400, noId},
      {"PATCH", "/api/endpoints", R"({"name": "a", "address": "10.0.0.1"})", 400, noId},
      {"PATCH", "/api/metrics", R"({"name": "a"})", 400, noId},
      {"POST", "/api/endpoints", R"({"name": "a", "address": "10.0.0.300"})", 400,
       "validation error: \n10.0.0.300 is not a valid IP v4 address"},
      {"POST", "/api/endpoints", R"({"name": "a"})", 400,
       "validation error: \n is not a valid IP v4 address"},
      {"POST", "/api/metrics", R"({"name": "m", "metrics": []})", 400,
       "validation error: \nat least 1 metric must be provided"},
      {"POST", "/api/metrics", R"({"name": "m"})", 400,
       "validation error: \nat least 1 metric must be provided"},
      {"POST", "/api/metrics",
       R"({"name": "m", "metrics": [{"sourceName": "tcpMb"}, {"sourceName": "tcpMb"}]})", 400,
       "validation error: \nduplicate metric type tcpMb"},
      {"POST", "/api/metrics", R"({"name": "m", "metrics": [{"sourceName": "speed"}]})", 400,
       "validation error: \ninvalid metric type speed"},
      {"POST", "/api/endpoints", R"({"name": "a", "address": "10.0.0.1", "port": "5201"})", 500,
       "json: cannot unmarshal string into Go struct field Endpoint.port of type int64"},
      {"POST", "/api/params", R"({"name": "a", "l3": 1})", 500, "cannot unmarshal number"},
      {"POST", "/api/plans", R"({"name": )", 500, ""},
  };
  // Row counts of these tables are taken before and after the cases. No rejected write may leave a
  // row, and that includes the child metrics table.
  const char* tables[] = {"level_plans", "testing_parameters", "endpoints", "metric_sets",
                          "metrics"};
  std::vector<std::string> before;
  for (const char* table : tables)
    before.push_back(sql(std::string("SELECT count(*) FROM ") + table));
  for (const auto& c : cases) {
    HttpReply r = agent_->Api(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << r.body;
    // The answer is parsed as JSON for every 400, and for any case with an expected text. The
    // truncated plans body has an empty text and a 500, so only its status is checked.
    if (r.status == 400 || !c.val.empty()) {
      auto j = json::parse(r.body, nullptr, false);
      ASSERT_TRUE(j.is_object() && j.contains("val")) << r.body;
      // A substring check first lets the 500 cases match one part of a longer decoding message,
      // such as "cannot unmarshal number".
      EXPECT_NE(j["val"].get<std::string>().find(c.val), std::string::npos) << j["val"];
      if (c.status == 400) {
        // For 400 answers the whole message must match exactly.
        EXPECT_EQ(j["val"], c.val);
      }
    }
  }
  // Each table must hold the same number of rows as before the cases ran.
  for (size_t i = 0; i < std::size(tables); i++)
    EXPECT_EQ(sql(std::string("SELECT count(*) FROM ") + tables[i]), before[i]) << tables[i];
}

// The cases show how l3Seq changes the estimate. With it set, 21 becomes 31 for three 10-second
// parts, and 15 becomes 5 for l3Sec 5 with l4TcpSec 15. An l3 that is switched off adds nothing,
// even with l3Sec 50.
TEST_F(RefDataTest, ParameterSetsCarryTheirEstimateAndUpdatesWriteEveryColumn) {
  struct Case {
    const char* body;
    int64_t duration;
  } cases[] = {
      {R"({"name": "Office", "l3": true, "l3Sec": 10, "l4Tcp": true, "l4TcpSec": 10,
           "l4Udp": true, "l4UdpSec": 10, "l3Seq": true})",
       31},
      {R"({"name": "Office", "l3": true, "l3Sec": 10, "l4Tcp": true, "l4TcpSec": 10,
           "l4Udp": true, "l4UdpSec": 10})",
       21},
      {R"({"name": "Office", "l3": true, "l3Sec": 5, "l4Tcp": true, "l4TcpSec": 15,
           "l3Seq": true})",
       5},
      {R"({"name": "Office", "l3": true, "l3Sec": 5, "l4Tcp": true, "l4TcpSec": 15})", 15},
      {R"({"name": "Office", "l3": false, "l3Sec": 50, "l4Udp": true, "l4UdpSec": 3})", 3},
  };
  for (const auto& c : cases) {
    json p = ok("POST", "/api/params", c.body);
    EXPECT_EQ(p["durationSec"], c.duration) << c.body;
    // The display text is the name plus the estimate, e.g. "Office (~31s)" for the first case.
    EXPECT_EQ(p["display"], "Office (~" + std::to_string(c.duration) + "s)");
    // Reading the set back must give the same estimate and display, so both hold for stored rows,
    // not only for the create answer.
    json back = ok("GET", "/api/params/" + p["id"].get<std::string>());
    EXPECT_EQ(back["durationSec"], c.duration);
    EXPECT_EQ(back["display"], p["display"]);
  }

  // l4dscp and l3tos are set at creation. The PATCH below leaves them out.
  json p = ok("POST", "/api/params",
              R"({"name": "Lab", "l3": true, "l3Sec": 8, "l4dscp": "46", "l3tos": "184"})");
  const std::string id = p["id"];
  json patched =
      ok("PATCH", "/api/params", R"({"id": ")" + id + R"(", "name": "Lab", "l3": false})");
  EXPECT_EQ(patched["l3"], false);
  // With l3 off and nothing else enabled, the estimate becomes 0 seconds.
  EXPECT_EQ(patched["display"], "Lab (~0s)");
  json back = ok("GET", "/api/params/" + id);
  EXPECT_EQ(back["l3"], false) << "false is written too";
  // A parameter update writes every column, so a field left out of the body is stored empty. Plans
  // behave the other way and keep what is not sent.
  EXPECT_EQ(back["l4dscp"], "");
  EXPECT_EQ(agent_->Api("PATCH", "/api/params", R"({"id": "nope", "name": "x"})").status, 404);
  // The 404 update must not have inserted a row under the unknown id.
  EXPECT_EQ(sql("SELECT count(*) FROM testing_parameters WHERE id = 'nope'"), "0");

  json listed = ok("GET", "/api/params");
  // Six is the five sets from the loop plus "Lab". The rejected POSTs in WritesAreValidated add
  // none.
  EXPECT_EQ(listed.size(), 6u);
  for (const auto& item : listed)
    EXPECT_TRUE(item.contains("display") && item.contains("durationSec"));
}

TEST_F(RefDataTest, EndpointsEchoUpdatesButKeepStoredFieldsThatWereSentEmpty) {
  // The body carries its own id, and the address is an IPv4-mapped IPv6 form, which passes
  // validation.
  json e = ok("POST", "/api/endpoints",
              R"({"id": "ep-1", "name": "Lab", "location": "Rack 4", "address": "::ffff:10.1.2.3",
                  "port": 5201, "rspId": "r1", "apiKey": "k"})");
  EXPECT_EQ(e["id"], "ep-1") << "a given id is kept";
  EXPECT_EQ(e["address"], "::ffff:10.1.2.3");
  // A second create with an id that already exists fails with a JSON val message. Only the body is
  // compared here.
  EXPECT_EQ(
      agent_
          ->Api("POST", "/api/endpoints", R"({"id": "ep-1", "name": "Lab", "address": "10.0.0.1"})")
          .body,
      R"({"val":"unable to create endpoint"})");

  // location is sent as an empty string. apiKey and port are not sent at all.
  json patched = ok("PATCH", "/api/endpoints",
                    R"({"id": "ep-1", "name": "Lab B", "location": "", "address": "10.1.2.4"})");
  EXPECT_EQ(patched["location"], "") << "the answer echoes the body";
  EXPECT_GT(patched["updated"].get<int64_t>(), 0);
  json back = ok("GET", "/api/endpoints/ep-1");
  EXPECT_EQ(back["name"], "Lab B");
  // The empty location did not overwrite "Rack 4". The fields left out keep their values as well.
  EXPECT_EQ(back["location"], "Rack 4");
  EXPECT_EQ(back["apiKey"], "k");
  EXPECT_EQ(back["port"], 5201);
  // The updated stamp in the answer is the one that was stored.
  EXPECT_EQ(back["updated"], patched["updated"]);

  EXPECT_EQ(
      agent_
          ->Api("PATCH", "/api/endpoints", R"({"id": "ep-2", "name": "x", "address": "10.0.0.1"})")
          .status,
      404);
  // The failed update created no endpoint under ep-2.
  EXPECT_EQ(agent_->Api("GET", "/api/endpoints/ep-2").status, 404);
  // Deleting an unknown endpoint answers 200, as it does for plans.
  EXPECT_EQ(agent_->Api("DELETE", "/api/endpoints/ep-2").status, 200);
  EXPECT_EQ(agent_->Api("DELETE", "/api/endpoints/ep-1").status, 200);
  // With no endpoints left, the list is an empty array rather than null.
  EXPECT_EQ(ok("GET", "/api/endpoints"), json::array());
}

TEST_F(RefDataTest, MetricSetsReplaceTheirMetricsAndNameCatalogueSources) {
  json sources = ok("GET", "/api/metrics/sources");
  // The catalogue is fixed at twelve sources, in this exact order.
  ASSERT_EQ(sources.size(), 12u);
  std::vector<std::string> names;
  for (const auto& s : sources)
    names.push_back(s["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"l3Jitter", "l4Jitter", "latencyMax", "latencyAvg",
                                             "l3PacketLoss", "l4PacketLoss", "rssiAvg", "rssiMin",
                                             "tcpMb", "udpMb", "tcpPct", "udpPct"}));
  // ordered_json keeps the order of keys as received, so this compares the field order of one
  // source as well as its values.
  EXPECT_EQ(sources[4].dump(),
            R"x({"name":"l3PacketLoss","level":2,"unit":"%","display":"Packet Loss (L3)",)x"
            R"x("low_best":true,"source_type":"l3","source_property":"l3LostPct",)x"
            R"x("icon":"alt_route","icon_class":"rotate-90"})x");

  // A metric value may be negative, as -70 for rssiMin shows.
  json set = ok("POST", "/api/metrics",
                R"({"name": "Voice", "metrics": [{"sourceName": "l3Jitter", "value": 30},
                                                 {"sourceName": "rssiMin", "value": -70}]})");
  const std::string id = set["id"];
  ASSERT_EQ(set["metrics"].size(), 2u);
  EXPECT_EQ(set["metrics"][1]["value"], -70);

  json got = ok("GET", "/api/metrics/" + id);
  ASSERT_EQ(got["metrics"].size(), 2u);
  EXPECT_EQ(got["metrics"][0]["source"]["display"], "Jitter (L3)");
  // The three fields are sourceName, value and the joined source object.
  EXPECT_EQ(got["metrics"][0].size(), 3u) << "the owning set's id is not part of a metric";
  // Lists leave each set's metrics null. Index 0 relies on this being the only set stored.
  EXPECT_TRUE(ok("GET", "/api/metrics")[0]["metrics"].is_null());

  // The update sends one metric in place of two. The stored list is replaced, not merged.
  json patched = ok("PATCH", "/api/metrics", R"({"id": ")" + id + R"(", "name": "Voice 2",
                        "metrics": [{"sourceName": "udpPct", "value": 80}]})");
  // The update answer holds just two fields, one of them the id, and no metric list.
  EXPECT_EQ(patched.size(), 2u) << patched.dump();
  EXPECT_EQ(patched["id"], id);
  got = ok("GET", "/api/metrics/" + id);
  EXPECT_EQ(got["name"], "Voice 2");
  ASSERT_EQ(got["metrics"].size(), 1u);
  EXPECT_EQ(got["metrics"][0]["sourceName"], "udpPct");

  EXPECT_EQ(agent_
                ->Api("PATCH", "/api/metrics",
                      R"({"id": "ghost", "name": "g", "metrics": [{"sourceName": "tcpMb"}]})")
                .status,
            404);
  EXPECT_EQ(sql("SELECT count(*) FROM metrics WHERE metric_set_id = 'ghost'"), "0")
      << "no metric rows under a set that does not exist";
  // Unlike plans and endpoints, deleting an unknown metric set answers 404.
  EXPECT_EQ(agent_->Api("DELETE", "/api/metrics/ghost").status, 404);

  // A stored metric whose source left the catalogue makes the set unreadable, not wrong.
  sql("INSERT INTO metrics VALUES (1, '" + id + "', 'retired')");
  HttpReply bad = agent_->Api("GET", "/api/metrics/" + id);
  // The set is not returned with the unknown metric dropped. The whole read fails, and the message
  // names the source.
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, R"({"val":"invalid metric type retired"})");

  // The delete removes the set together with all its metric rows, including the one inserted by
  // hand.
  EXPECT_EQ(agent_->Api("DELETE", "/api/metrics/" + id).status, 200);
  EXPECT_EQ(agent_->Api("GET", "/api/metrics/" + id).status, 404);
  // Counting the whole table assumes no other set in the suite still holds metrics.
  EXPECT_EQ(sql("SELECT count(*) FROM metrics"), "0");
}

TEST_F(RefDataTest, RoutesNeedAValidToken) {
  test::HttpClient c;
  for (const char* path : {"/api/plans", "/api/params", "/api/endpoints", "/api/metrics/sources"}) {
    // With no Authorization header at all, the answer is 400.
    EXPECT_EQ(c.Get(agent_->Url(path)).status, 400) << path;
    // A bearer value that is not a valid token gives 401 instead.
    EXPECT_EQ(c.Get(agent_->Url(path), {"Authorization: Bearer a.b.c"}).status, 401) << path;
  }
}

TEST(RefDataModeTest, TestEndpointHasNoReferenceDataRoutes) {
  // A separate agent in mode "rsp", not the suite's shared one.
  RunningAgent rsp("rsp");
  ASSERT_TRUE(rsp.Started()) << rsp.Output();
  for (const char* path : {"/api/plans", "/api/params", "/api/endpoints", "/api/metrics/sources"})
    EXPECT_EQ(rsp.Api("GET", path).status, 404) << path;
  // The database is polled, because it may appear after the agent reports it has started. The
  // table must exist there and be empty.
  EXPECT_TRUE(test::WaitUntil([&] {
    return test::Run({"sqlite3", rsp.Svc().Join("data/db/refdata.db"),
                      "SELECT count(*) FROM metric_sets"})
               .out == "0\n";
  })) << "the database exists in both modes";
}

} // namespace
} // namespace agent
