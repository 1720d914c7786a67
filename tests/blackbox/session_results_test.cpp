// Stored test results over the REST API of the real agent: reading one with its data, hiding
// and annotating it, and the paged results of a sequence.
#include "session_fixture.hpp"

namespace agent {
namespace {

// Gives each test a fresh session with one plan, a sequence named "walk" and one location on both,
// so results added by addTest can point at loc_.
class SessionResultsTest : public SessionApiTest {
protected:
  // The base SetUp runs first. The adds follow in this order because the location needs the plan
  // and sequence ids returned before it.
  void SetUp() override {
    SessionApiTest::SetUp();
    sid_ = createSession("Results");
    plan_ = addPlan(sid_);
    seq_ = addSequence(sid_, "walk");
    loc_ = addLocation(sid_, plan_, seq_, 7, 8);
  }
  // Puts "x" in the session segment of the path, so these tests rely on the result id alone to
  // find the record.
  static json result(const std::string& id) { return ok("GET", "/sessions/x/result/" + id); }
  std::string sid_, plan_, seq_, loc_;
};

// JSON text stored as a result's data. The test reads nested fields back from it (iface, l3Result,
// wifiLinkData, l4dscp), which shows the text is decoded into objects.
const char kSource[] = R"({"iface": "wlan0", "receiver": true, "dynamicEP": true,
  "result": {"wifiLinkData": [{"ts": 1700000000000, "rssi": -51, "ssid": "lab"}],
             "l3Result": {"start": 1700000000000, "data": {"avg": 12.5, "lostPct": 1.5},
                          "success": true, "ip": "10.0.0.2"},
             "started": 1700000000000, "finished": 1700000030000},
  "parameters": {"l3": true, "l3Sec": 10, "l4dscp": "AF11"}})";

TEST_F(SessionResultsTest, ReadOneWithLocationsAndData) {
  const std::string id = newId("r"), broken = newId("r");
  // Passing loc_ twice stores two location rows for one result. The broken result has no
  // locations, and its data text is not JSON.
  addTest(sid_, seq_, id, 500, {loc_, loc_}, false, kSource);
  addTest(sid_, seq_, broken, 501, {}, false, "not json");

  json got = result(id);
  // The answer must carry exactly these keys, in the order keysOf reports them.
  EXPECT_EQ(keysOf(got), (std::vector<std::string>{"id", "updated", "started", "sequenceId",
                                                   "locations", "note", "suppress", "data"}));
  EXPECT_EQ(got["started"], 500);
  EXPECT_EQ(got["sequenceId"], seq_);
  ASSERT_EQ(got["locations"].size(), 2u);
  EXPECT_EQ(keysOf(got["locations"][0]),
            (std::vector<std::string>{"id", "updated", "locationId", "reached"}));
  EXPECT_EQ(got["locations"][1]["locationId"], loc_);
  // 501 differs from this result's started value of 500, so the check pins the reached time
  // addTest wrote for the second row.
  EXPECT_EQ(got["locations"][1]["reached"], 501);
  const json& data = got["data"];
  EXPECT_EQ(data["iface"], "wlan0");
  EXPECT_EQ(data["dynamicEP"], true);
  EXPECT_EQ(data["result"]["l3Result"]["data"]["avg"], 12.5);
  EXPECT_EQ(data["result"]["l3Result"]["ip"], "10.0.0.2");
  EXPECT_EQ(data["result"]["wifiLinkData"][0]["rssi"], -51);
  EXPECT_EQ(data["parameters"]["l4dscp"], "AF11");

  // A stored text that does not decode leaves the data empty without failing the request.
  json empty = result(broken);
  // Data that fails to decode reads back as zero values. Text fields are "", the link list is
  // null, and the locations are an empty array rather than null.
  EXPECT_EQ(empty["data"]["iface"], "");
  EXPECT_EQ(empty["data"]["result"]["wifiLinkData"], nullptr);
  EXPECT_EQ(empty["locations"], json::array());

  // An unknown result id answers 404 rather than an empty record.
  EXPECT_EQ(api("GET", std::string("/sessions/x/result/") + kUnknownId).status, 404);
}

// Every query runs against the same record, in order, so "after" is the flag left by all steps so
// far. A rejected request keeps the previous value: "?on=yes" fails with 400 while the flag stays
// true from "?on=1".
TEST_F(SessionResultsTest, SuppressTakesOnlyBooleanWords) {
  const std::string id = newId("r");
  addTest(sid_, seq_, id, 1, {loc_});
  struct Case {
    const char* query;
    long status;
    bool after; // the stored flag afterwards
  };
  // Accepted here: 1, 0, T and False. Rejected: yes, maybe and a missing on parameter.
  for (const auto& c : std::vector<Case>{{"", 400, false},
                                         {"?on=maybe", 400, false},
                                         {"?on=1", 200, true},
                                         {"?on=yes", 400, true},
                                         {"?on=False", 200, false},
                                         {"?on=T", 200, true},
                                         {"?on=0", 200, false}}) {
    SCOPED_TRACE(c.query);
    test::HttpReply r = api("PATCH", "/sessions/x/result/" + id + "/suppress" + c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(result(id)["suppress"], c.after);
  }
  EXPECT_EQ(api("PATCH", std::string("/sessions/x/result/") + kUnknownId + "/suppress?on=1").status,
            404);
}

// The note route writes only the note. The suppress and started fields in the same body are
// ignored, and the stored data is untouched.
TEST_F(SessionResultsTest, NoteIsWrittenAlone) {
  const std::string id = newId("r");
  addTest(sid_, seq_, id, 1, {loc_}, false, kSource);
  EXPECT_EQ(ok("PATCH", "/sessions/x/result/" + id + "/note",
               R"({"note": "checked", "suppress": true, "started": 9})"),
            json());
  json got = result(id);
  EXPECT_EQ(got["note"], "checked");
  EXPECT_EQ(got["suppress"], false);
  EXPECT_EQ(got["started"], 1);
  EXPECT_EQ(got["data"]["iface"], "wlan0");

  // A number where text is wanted fails decoding with 500, and the earlier note stays.
  test::HttpReply bad = api("PATCH", "/sessions/x/result/" + id + "/note", R"({"note": 3})");
  EXPECT_EQ(bad.status, 500);
  EXPECT_NE(bad.body.find("cannot unmarshal"), std::string::npos) << bad.body;
  EXPECT_EQ(result(id)["note"], "checked");
  EXPECT_EQ(
      api("PATCH", std::string("/sessions/x/result/") + kUnknownId + "/note", R"({"note": "x"})")
          .status,
      404);
}

TEST_F(SessionResultsTest, SequenceResultsNewestFirstPagedAndFiltered) {
  // Five results started at 1..5; the one started at 4 is suppressed; another sequence's result
  // never shows.
  for (int started = 1; started <= 5; started++)
    addTest(sid_, seq_, newId("r"), started, {loc_}, started == 4);
  const std::string other = addSequence(sid_, "other");
  // This result belongs to another sequence and starts later, at 6, so it must not show in any
  // list for seq_.
  addTest(sid_, other, newId("r"), 6, {});

  struct Case {
    const char* query;
    std::vector<int64_t> started;
  };
  // Lists come newest first by started. Only false-like values of suppressed (false, f, 0) hide
  // the result started at 4; true and unparseable values return all five. Paging applies after
  // filtering: with suppressed=0 the list is 5,3,2,1, so offset 1 and limit 2 give 3,2. A limit of
  // 0 with a negative offset returns the whole list, and offset 5 skips all five.
  for (const auto& c : std::vector<Case>{
           {"", {5, 4, 3, 2, 1}},
           {"?suppressed=false", {5, 3, 2, 1}},
           {"?suppressed=f", {5, 3, 2, 1}},
           {"?suppressed=maybe", {5, 4, 3, 2, 1}},
           {"?suppressed=true", {5, 4, 3, 2, 1}},
           {"?limit=2&offset=1", {4, 3}},
           {"?limit=2&offset=1&suppressed=0", {3, 2}},
           {"?limit=0&offset=-1", {5, 4, 3, 2, 1}},
           {"?offset=5", {}},
       }) {
    SCOPED_TRACE(c.query);
    json list = ok("GET", "/sessions/x/seq/" + seq_ + "/result" + c.query);
    std::vector<int64_t> started;
    // Each listed result must carry its one location row, so the paged list includes locations.
    for (const auto& t : list) {
      started.push_back(t["started"]);
      EXPECT_EQ(t["locations"].size(), 1u);
      EXPECT_EQ(t["locations"][0]["locationId"], loc_);
    }
    EXPECT_EQ(started, c.started);
  }
  // An unknown sequence gives an empty array, not 404.
  EXPECT_EQ(ok("GET", std::string("/sessions/x/seq/") + kUnknownId + "/result"), json::array());
}

} // namespace
} // namespace agent
