// Sessions over the REST API of the real agent: create, read, update, paging, marking active,
// sequences with copies, plans copied from level plans, locations, and the cascading deletes.
#include <algorithm>
#include <chrono>

#include "session_fixture.hpp"

namespace agent {
namespace {

// Alias of the shared fixture, so these tests report under their own suite name.
class SessionTest : public SessionApiTest {};

// Wall-clock milliseconds since the epoch. Tests compare it with the agent's "updated" and
// "activeAt" values to wait until the clock has moved past them.
int64_t nowMilli() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Ids of a JSON array in answer order, so whole lists can be compared including their order.
std::vector<std::string> idsOf(const json& list) {
  std::vector<std::string> ids;
  for (const auto& e : list)
    ids.push_back(e["id"]);
  return ids;
}

TEST_F(SessionTest, CreateReadUpdateDelete) {
  json created = ok("POST", "/sessions", R"({"name": "Site A", "notes": "first"})");
  // Creation answers with only the new id and its "updated" time.
  EXPECT_EQ(keysOf(created), (std::vector<std::string>{"id", "updated"}));
  const std::string id = created["id"];

  json got = ok("GET", "/sessions/" + id);
  EXPECT_EQ(keysOf(got), (std::vector<std::string>{"id", "updated", "name", "notes", "activeAt",
                                                   "sequences", "report", "plans", "locations"}));
  EXPECT_EQ(got["name"], "Site A");
  EXPECT_EQ(got["notes"], "first");
  // activeAt starts at or after the creation time.
  EXPECT_GE(got["activeAt"].get<int64_t>(), created["updated"].get<int64_t>());
  EXPECT_EQ(got["sequences"], json::array());
  EXPECT_EQ(got["plans"], json::array());
  EXPECT_EQ(got["locations"], json::array());

  // Only name and notes are written (an empty notes included); the answer echoes "updated".
  json patched = ok("PATCH", "/sessions/" + id,
                    R"({"name": "Site B", "notes": "", "report": "ignored", "updated": 77})");
  // The answer's "updated" is the value sent in the body, 77, not a fresh server time.
  EXPECT_EQ(patched, (json{{"id", id}, {"updated", 77}}));
  // The report has its own route, and that route in turn ignores name.
  ok("PATCH", "/sessions/" + id + "/report", R"({"report": "summary", "name": "ignored"})");
  got = ok("GET", "/sessions/" + id);
  EXPECT_EQ(got["name"], "Site B");
  EXPECT_EQ(got["notes"], "");
  EXPECT_EQ(got["report"], "summary");

  EXPECT_EQ(api("DELETE", "/sessions/" + id).status, 200);
  EXPECT_EQ(api("GET", "/sessions/" + id).status, 404);
  EXPECT_EQ(api("DELETE", "/sessions/" + id).status, 200) << "deleting an unknown id succeeds";
}

// Sequences and plans given in the creation body are stored as the session's own records.
TEST_F(SessionTest, CreateStoresNestedRecordsWithTheSession) {
  json body = {{"name", "Nested"},
               {"sequences", {{{"name", "walk"}}}},
               {"plans", {{{"name", "inline"}, {"base64", "Rk9P"}}}}};
  const std::string id = ok("POST", "/sessions", body.dump())["id"];
  json got = ok("GET", "/sessions/" + id);
  ASSERT_EQ(got["sequences"].size(), 1u);
  EXPECT_EQ(got["sequences"][0]["name"], "walk");
  ASSERT_EQ(got["plans"].size(), 1u);
  // The session answer leaves plan images out, so the image is read back through the single-plan
  // route.
  EXPECT_EQ(
      ok("GET", "/sessions/" + id + "/plan/" + got["plans"][0]["id"].get<std::string>())["base64"],
      "Rk9P");
}

TEST_F(SessionTest, RejectedRequestsChangeNothing) {
  // Snapshot of the sessions and sequences tables taken through sql(). It is compared after all
  // cases to show that no rejected request wrote anything.
  const std::string sid = createSession("Kept");
  const std::string seq = addSequence(sid, "walk");
  const std::string before = sql("SELECT id, name, notes, report, active_at FROM sessions ORDER BY "
                                 "id; SELECT id, name, notes FROM session_sequences ORDER BY id;");
  const std::string unknown = std::string("/sessions/") + kUnknownId;
  struct Case {
    const char* method;
    std::string path;
    const char* body;
    long status;
    const char* val; // expected "val" text (400) or part of it (500); empty: not checked
  };
  // A missing or empty name fails validation with 400. Wrongly typed or malformed JSON fails
  // decoding with 500, and unknown ids give 404.
  const std::vector<Case> cases = {
      {"POST", "/sessions", R"({"notes": "x"})", 400, "validation error: \nname is required"},
      {"POST", "/sessions", R"({"name": ""})", 400, "validation error: \nname is required"},
      {"POST", "/sessions", R"({"name": 5})", 500, "cannot unmarshal number"},
      {"POST", "/sessions", R"({"name": "x", "activeAt": "soon"})", 500, "cannot unmarshal"},
      {"POST", "/sessions", "{", 500, ""},
      {"PATCH", "/sessions/" + sid, R"({"notes": "x"})", 400,
       "validation error: \nname is required"},
      {"PATCH", "/sessions/" + sid, R"({"name": ["x"]})", 500, "cannot unmarshal array"},
      {"PATCH", unknown, R"({"name": "x"})", 404, ""},
      {"PATCH", unknown + "/report", R"({"report": "x"})", 404, ""},
      {"PATCH", unknown + "/active", "", 404, ""},
      {"GET", unknown, "", 404, ""},
      {"PATCH", "/sessions/" + sid + "/seq/" + kUnknownId, R"({"name": "x"})", 404, ""},
      {"PATCH", "/sessions/" + sid + "/seq/" + seq, R"({"name": 1})", 500, "cannot unmarshal"},
      {"POST", "/sessions/" + sid + "/seq/" + seq + "/copy", R"({"reverse": "yes"})", 500,
       "cannot unmarshal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    test::HttpReply r = api(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // For 400 the whole "val" text must match. For 500 only a part is checked, and only when val
    // is non-empty; the malformed "{" case skips the check.
    if (c.status == 400) {
      EXPECT_EQ(json::parse(r.body)["val"], c.val);
    }
    if (c.status == 500 && *c.val)
      EXPECT_NE(json::parse(r.body)["val"].get<std::string>().find(c.val), std::string::npos)
          << r.body;
  }
  // Same query as the snapshot; equal text means every case left both tables as they were.
  EXPECT_EQ(sql("SELECT id, name, notes, report, active_at FROM sessions ORDER BY id; SELECT id, "
                "name, notes FROM session_sequences ORDER BY id;"),
            before);
}

// Twelve sessions make the list longer than the default page of 10.
TEST_F(SessionTest, ListPagesByActivityAndMarkingActiveMovesToTop) {
  int64_t lastCreated = 0;
  // lastCreated keeps the "updated" time of the last session made, for the wait at the end.
  for (int i = 0; i < 12; i++)
    lastCreated =
        ok("POST", "/sessions", json{{"name", "page " + std::to_string(i)}}.dump())["updated"];
  // A limit of 100000 reads the whole list as the reference order. Sessions from other tests may
  // be present too, hence "at least 12".
  const json all = ok("GET", "/sessions?limit=100000");
  ASSERT_GE(all.size(), 12u);
  // List entries carry sequences but leave out report, plans and locations.
  EXPECT_EQ(keysOf(all[0]),
            (std::vector<std::string>{"id", "updated", "name", "notes", "activeAt", "sequences"}));
  // Sorted by activeAt, newest first; equal times are allowed.
  for (size_t i = 1; i < all.size(); i++)
    EXPECT_GE(all[i - 1]["activeAt"].get<int64_t>(), all[i]["activeAt"].get<int64_t>());
  const auto allIds = idsOf(all);

  struct Case {
    const char* query;
    size_t offset, limit;
  };
  // Each case names the slice of allIds its query must return. Unusable values fall back to offset
  // 0 and limit 10, e.g. "limit=0&offset=-5", "limit=abc" and an oversized limit with offset "x".
  // "%2B1" decodes to "+1" and is taken as offset 1. For offset=2&limit=3 the wanted ids are
  // allIds[2], [3] and [4].
  for (const auto& c : std::vector<Case>{{"", 0, 10},
                                         {"?limit=0&offset=-5", 0, 10},
                                         {"?limit=abc", 0, 10},
                                         {"?limit=99999999999&offset=x", 0, 10},
                                         {"?offset=2&limit=3", 2, 3},
                                         {"?offset=%2B1&limit=1", 1, 1}}) {
    SCOPED_TRACE(c.query);
    // std::min keeps the end inside the list when it holds fewer than offset + limit sessions.
    std::vector<std::string> want(allIds.begin() + c.offset,
                                  allIds.begin() + std::min(allIds.size(), c.offset + c.limit));
    EXPECT_EQ(idsOf(ok("GET", std::string("/sessions") + c.query)), want);
  }

  // The oldest session becomes the newest: its new active time lies after every creation.
  const std::string oldest = allIds.back();
  // Waiting until the clock passes the last creation makes the new activeAt later than every
  // created session's, so the oldest moves to the top without a tie.
  ASSERT_TRUE(test::WaitUntil([&] { return nowMilli() > lastCreated; }));
  // Marking active answers with JSON null.
  EXPECT_EQ(ok("PATCH", "/sessions/" + oldest + "/active"), json());
  EXPECT_EQ(ok("GET", "/sessions?limit=1")[0]["id"], oldest);
}

// Sequences inside a list entry are ordered by "updated", oldest first.
TEST_F(SessionTest, ListCarriesSequencesOldestFirst) {
  const std::string sid = createSession("With sequences");
  const std::string first = addSequence(sid, "first");
  json added = ok("POST", "/sessions/" + sid + "/seq", R"({"name": "second"})");
  const std::string second = added["id"];
  // Renaming refreshes "updated", so the renamed sequence comes last.
  const int64_t secondUpdated = added["updated"];
  // The wait makes the rename's "updated" strictly later than the second sequence's, so first
  // sorts after second.
  ASSERT_TRUE(test::WaitUntil([&] { return nowMilli() > secondUpdated; }));
  ok("PATCH", "/sessions/" + sid + "/seq/" + first, R"({"name": "renamed", "notes": "n"})");
  // Marking the session active puts it first, so limit=1 finds it.
  ok("PATCH", "/sessions/" + sid + "/active");
  json listed = ok("GET", "/sessions?limit=1")[0];
  ASSERT_EQ(listed["id"], sid);
  ASSERT_EQ(listed["sequences"].size(), 2u);
  EXPECT_EQ(listed["sequences"][0]["id"], second);
  EXPECT_EQ(listed["sequences"][1]["id"], first);
  EXPECT_EQ(listed["sequences"][1]["name"], "renamed");
  EXPECT_EQ(listed["sequences"][1]["notes"], "n");
  EXPECT_EQ(keysOf(listed["sequences"][0]),
            (std::vector<std::string>{"id", "updated", "name", "notes"}));
}

TEST_F(SessionTest, CopySequenceKeepsOrReversesLocationsWithoutTests) {
  const std::string sid = createSession("Copies");
  const std::string plan = addPlan(sid);
  const std::string seq = addSequence(sid, "walk");
  std::vector<std::string> src;
  for (int i = 1; i <= 3; i++)
    src.push_back(addLocation(sid, plan, seq, i * 10, i));
  // A stored result on the source sequence lets the test check that copies do not take results
  // with them.
  addTest(sid, seq, newId("t"), 100, {src[0]});

  struct Case {
    bool reverse;
    std::vector<int> xs;
  };
  // Locations were added with x = 10, 20, 30; a reverse copy lists them in the opposite order.
  // Each copy gets new location ids on the same plan, bound to the copy's own sequence.
  for (const auto& c : std::vector<Case>{{true, {30, 20, 10}}, {false, {10, 20, 30}}}) {
    SCOPED_TRACE(c.reverse);
    json body = {{"name", "copy"}, {"reverse", c.reverse}};
    json copied = ok("POST", "/sessions/" + sid + "/seq/" + seq + "/copy", body.dump());
    const std::string copy = copied["id"];
    json locs = ok("GET", "/sessions/" + sid + "/seq/" + copy + "/loc");
    ASSERT_EQ(locs.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(locs[i]["x"], c.xs[i]);
      EXPECT_EQ(locs[i]["planId"], plan);
      EXPECT_EQ(locs[i]["sequenceId"], copy);
      // A count of 0 means the copied location's id is none of the source ids.
      EXPECT_EQ(std::count(src.begin(), src.end(), locs[i]["id"].get<std::string>()), 0);
    }
    // The copy has no results even though the source has one.
    EXPECT_EQ(ok("GET", "/sessions/" + sid + "/seq/" + copy + "/result"), json::array());
  }
  // Copying leaves the source's three locations in place.
  EXPECT_EQ(ok("GET", "/sessions/" + sid + "/seq/" + seq + "/loc").size(), 3u);
  EXPECT_EQ(
      api("POST", "/sessions/" + sid + "/seq/" + kUnknownId + "/copy", R"({"name": "x"})").status,
      404);
  EXPECT_EQ(api("GET", "/sessions/" + sid + "/seq/" + kUnknownId + "/loc").status, 404);
  // The source plus two copies make three sequences.
  EXPECT_EQ(ok("GET", "/sessions/" + sid)["sequences"].size(), 3u);
}

TEST_F(SessionTest, PlansAreCopiesOfLevelPlans) {
  const std::string sid = createSession("Plans");
  // An empty planId fails validation; only the text is checked here, not the status.
  EXPECT_EQ(json::parse(api("POST", "/sessions/" + sid + "/plan", R"({"planId": ""})").body)["val"],
            "validation error: \nno plan id provided in update");
  EXPECT_EQ(api("POST", "/sessions/" + sid + "/plan", json{{"planId", kUnknownId}}.dump()).status,
            404);

  // A level plan created through /plans, outside any session.
  std::string level = ok("POST", "/plans", R"({"name": "Ground", "base64": "iVBORw0KGgo="})")["id"];
  const std::string plan =
      ok("POST", "/sessions/" + sid + "/plan", json{{"planId", level}}.dump())["id"];
  // The session plan gets its own id, so it is a new record and not a reference to the level plan.
  EXPECT_NE(plan, level);
  // Later changes of the level plan do not reach the session's copy.
  ok("PATCH", "/plans",
     json{{"id", level}, {"name", "Changed"}, {"base64", "Y2hhbmdlZA=="}}.dump());

  json got = ok("GET", "/sessions/" + sid);
  ASSERT_EQ(got["plans"].size(), 1u);
  EXPECT_EQ(keysOf(got["plans"][0]), (std::vector<std::string>{"id", "updated", "name", "base64"}));
  EXPECT_EQ(got["plans"][0]["name"], "Ground");
  EXPECT_EQ(got["plans"][0]["base64"], "") << "the session answer leaves images out";
  // The copy keeps the image the level plan had at the time of copying.
  EXPECT_EQ(ok("GET", "/sessions/" + sid + "/plan/" + plan)["base64"], "iVBORw0KGgo=");
  EXPECT_EQ(api("GET", "/sessions/" + sid + "/plan/" + kUnknownId).status, 404);
}

// Creating a location needs both its sequence and its plan to belong to the session in the path;
// otherwise it answers 404.
TEST_F(SessionTest, LocationsNeedSequenceAndPlanOfTheirSession) {
  const std::string sid = createSession("Mine");
  const std::string plan = addPlan(sid);
  const std::string seq = addSequence(sid, "walk");
  const std::string other = createSession("Other");
  const std::string otherPlan = addPlan(other);
  const std::string otherSeq = addSequence(other, "walk");

  struct Case {
    std::string session, plan, seq;
    long status;
  };
  // In order: a foreign sequence, a foreign plan, an unknown session, and finally the one valid
  // request.
  for (const auto& c : std::vector<Case>{{sid, plan, otherSeq, 404},
                                         {sid, otherPlan, seq, 404},
                                         {kUnknownId, plan, seq, 404},
                                         {sid, plan, seq, 200}}) {
    json body = {{"x", 4}, {"y", 5}, {"planId", c.plan}, {"sequenceId", c.seq}};
    EXPECT_EQ(api("POST", "/sessions/" + c.session + "/loc", body.dump()).status, c.status)
        << body.dump();
  }
  // Only the valid request stored a location, and the other session stays empty.
  json locs = ok("GET", "/sessions/" + sid)["locations"];
  ASSERT_EQ(locs.size(), 1u);
  EXPECT_EQ(locs[0]["x"], 4);
  EXPECT_EQ(locs[0]["sequenceId"], seq);
  EXPECT_EQ(ok("GET", "/sessions/" + other)["locations"], json::array());
}

// A session with two plans, two sequences, a location per plan and sequence, and tests: t1 at
// a1 (twice), t2 at a1 and b1, t3 at b1, t4 in the second sequence at a2.
struct Survey {
  // Filled in by survey(); t1 to t4 are result ids.
  std::string sid, planA, planB, seq1, seq2, a1, b1, a2, t1, t2, t3, t4;
};

class SessionDeleteTest : public SessionTest {
protected:
  // Plan A holds a1 and a2, plan B holds b1; seq1 holds a1 and b1, seq2 holds a2. The results t1
  // to t4 are started at 1 to 4.
  static Survey survey(const std::string& name) {
    Survey s;
    s.sid = createSession(name);
    s.planA = addPlan(s.sid, "A");
    s.planB = addPlan(s.sid, "B");
    s.seq1 = addSequence(s.sid, "one");
    s.seq2 = addSequence(s.sid, "two");
    s.a1 = addLocation(s.sid, s.planA, s.seq1, 1, 1);
    s.b1 = addLocation(s.sid, s.planB, s.seq1, 2, 2);
    s.a2 = addLocation(s.sid, s.planA, s.seq2, 3, 3);
    s.t1 = newId("t1"), s.t2 = newId("t2"), s.t3 = newId("t3"), s.t4 = newId("t4");
    addTest(s.sid, s.seq1, s.t1, 1, {s.a1, s.a1});
    addTest(s.sid, s.seq1, s.t2, 2, {s.a1, s.b1});
    addTest(s.sid, s.seq1, s.t3, 3, {s.b1});
    addTest(s.sid, s.seq2, s.t4, 4, {s.a2});
    return s;
  }
  // The location ids a stored test still reaches, or "gone".
  static std::string reached(const std::string& testId) {
    // Uses "x" for the session segment, as the results tests do.
    test::HttpReply r = api("GET", "/sessions/x/result/" + testId);
    // 404 means the result record itself was deleted.
    if (r.status == 404) return "gone";
    std::string out;
    const json test = json::parse(r.body);
    // Joins location ids with commas in answer order, so t1 with its two rows at a1 gives "a1,a1".
    for (const auto& l : test["locations"])
      out += (out.empty() ? "" : ",") + l["locationId"].get<std::string>();
    return out;
  }
  // Counts test_locations rows whose result or location no longer exists. Every delete test
  // expects 0.
  static int orphanedTestLocations() {
    return count("SELECT count(*) FROM test_locations WHERE session_test_id NOT IN (SELECT id "
                 "FROM session_tests) OR location_id NOT IN (SELECT id FROM session_locations)");
  }
};

// Deleting a1 drops its location rows. t1 had only a1 rows and is deleted with them, while t2
// keeps just b1.
TEST_F(SessionDeleteTest, LocationTakesTestsLeftWithoutLocations) {
  Survey s = survey("Delete location");
  EXPECT_EQ(ok("DELETE", "/sessions/" + s.sid + "/loc/" + s.a1), json());
  EXPECT_EQ(reached(s.t1), "gone") << "a test that reached the location twice goes too";
  EXPECT_EQ(reached(s.t2), s.b1);
  EXPECT_EQ(reached(s.t3), s.b1);
  EXPECT_EQ(reached(s.t4), s.a2);
  EXPECT_EQ(orphanedTestLocations(), 0);
  // Deleting the same location again answers 404, unlike deleting an unknown session.
  EXPECT_EQ(api("DELETE", "/sessions/" + s.sid + "/loc/" + s.a1).status, 404);
}

// Deleting plan A removes a1 and a2, which lie on it. t1 and t4 lose every location and go, while
// t2 keeps b1.
TEST_F(SessionDeleteTest, PlanTakesItsLocationsAndTestsLeftWithoutLocations) {
  Survey s = survey("Delete plan");
  EXPECT_EQ(ok("DELETE", "/sessions/" + s.sid + "/plan/" + s.planA), json());
  EXPECT_EQ(reached(s.t1), "gone");
  EXPECT_EQ(reached(s.t2), s.b1);
  EXPECT_EQ(reached(s.t3), s.b1);
  EXPECT_EQ(reached(s.t4), "gone");
  json got = ok("GET", "/sessions/" + s.sid);
  EXPECT_EQ(idsOf(got["plans"]), std::vector<std::string>{s.planB});
  EXPECT_EQ(idsOf(got["locations"]), std::vector<std::string>{s.b1});
  EXPECT_EQ(orphanedTestLocations(), 0);
  EXPECT_EQ(api("DELETE", "/sessions/" + s.sid + "/plan/" + s.planA).status, 404);
}

// The sequence delete takes the sequence's results directly, even t3, whose location b1 lies on
// plan B.
TEST_F(SessionDeleteTest, SequenceTakesItsLocationsTestsAndTheirTestLocations) {
  Survey s = survey("Delete sequence");
  EXPECT_EQ(ok("DELETE", "/sessions/" + s.sid + "/seq/" + s.seq1), json());
  for (const auto& t : {s.t1, s.t2, s.t3})
    EXPECT_EQ(reached(t), "gone");
  EXPECT_EQ(reached(s.t4), s.a2);
  json got = ok("GET", "/sessions/" + s.sid);
  EXPECT_EQ(idsOf(got["sequences"]), std::vector<std::string>{s.seq2});
  EXPECT_EQ(idsOf(got["locations"]), std::vector<std::string>{s.a2});
  EXPECT_EQ(orphanedTestLocations(), 0);
  EXPECT_EQ(api("DELETE", "/sessions/" + s.sid + "/seq/" + s.seq1).status, 404);
}

TEST_F(SessionDeleteTest, SessionTakesEverythingItOwns) {
  Survey gone = survey("Deleted");
  Survey kept = survey("Kept");
  // Sums the rows owned by the deleted session across five tables. Before the delete: 1 session +
  // 2 plans + 2 sequences + 3 locations + 4 results = 12.
  const std::string owned =
      "SELECT (SELECT count(*) FROM sessions WHERE id = " + quote(gone.sid) +
      ") + (SELECT count(*) FROM session_plans WHERE session_id = " + quote(gone.sid) +
      ") + (SELECT count(*) FROM session_sequences WHERE session_id = " + quote(gone.sid) +
      ") + (SELECT count(*) FROM session_locations WHERE session_id = " + quote(gone.sid) +
      ") + (SELECT count(*) FROM session_tests WHERE session_id = " + quote(gone.sid) + ")";
  ASSERT_EQ(count(owned), 1 + 2 + 2 + 3 + 4);
  EXPECT_EQ(ok("DELETE", "/sessions/" + gone.sid), json());
  EXPECT_EQ(count(owned), 0);
  EXPECT_EQ(orphanedTestLocations(), 0);
  // The other survey is untouched: t1 still reaches a1 twice.
  EXPECT_EQ(reached(kept.t1), kept.a1 + "," + kept.a1);
  EXPECT_EQ(ok("GET", "/sessions/" + kept.sid)["locations"].size(), 3u);
}

// A session route asked without a token answers 400.
TEST_F(SessionTest, RoutesNeedAToken) {
  test::HttpClient client;
  EXPECT_EQ(client.Get(agent_->Url("/api/sessions")).status, 400);
}

} // namespace
} // namespace agent
