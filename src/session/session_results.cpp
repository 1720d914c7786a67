// The stored test results of a session: read one, hide or annotate it, and list a sequence's.
#include <map>

#include "session/paging.hpp"
#include "session/session_manager_internal.hpp"

namespace agent {

// The suppress route needs a query value "on" that parses as a bool, and otherwise answers 400
// with no record. The list route takes its offset and limit from the query through
// GetLimitAndOffset.
void SessionManager::registerResultRoutes(web::RouterGroup& g) {
  using web::Request;
  using web::Response;
  g.Get("/:sessionId/result/:resultId", [this](Request& req, Response& res) {
    web::ReplyRecord(res, getSessionTest(req.Param("resultId")));
  });
  g.Patch("/:sessionId/result/:resultId/suppress", [this](Request& req, Response& res) {
    auto on = ParseBool(req.Query("on"));
    if (!on) return res.Status(400);
    web::ReplyStatus(res, setSessionTestSuppressed(req.Param("resultId"), *on));
  });
  g.Patch("/:sessionId/result/:resultId/note", [this](Request& req, Response& res) {
    auto body = DecodeBody<TestNoteRequest>(log_, "result note parse failure", req, res);
    if (body) web::ReplyStatus(res, setSessionTestNote(req.Param("resultId"), body->Note));
  });
  g.Get("/:sessionId/seq/:seqId/result", [this](Request& req, Response& res) {
    auto page = GetLimitAndOffset(req.Query("offset"), req.Query("limit"));
    // Suppressed results are included unless the flag says false.
    const bool includeSuppressed = ParseBool(req.Query("suppressed")).value_or(true);
    web::ReplyRecord(
        res, getSequenceTests(req.Param("seqId"), page.Limit, page.Offset, includeSuppressed));
  });
}

// Reads the test row and its TestLocation children by session_test_id, attaches them, then decodes
// the record. A missing test returns ErrNotFound unchanged; other failures are logged and made
// generic through fail.
Result<SessionTest> SessionManager::getSessionTest(const std::string& id) {
  auto fail = [&](const Error& err) -> Error {
    log_.Error("session test get failed", {{"error", err}, {"id", id}});
    return Error::New("unable to get session test");
  };
  auto test = FindById<SessionTest>(*db_, id);
  if (!test) return Is(test.error(), ErrNotFound()) ? ErrNotFound() : fail(test.error());
  auto locs = ChildrenOf<TestLocation>(*db_, "session_test_id", id);
  if (!locs) return fail(locs.error());
  test->Locations = std::move(*locs);
  test->Decode();
  return test;
}

// Writes only the suppress column, so the other default fields of rec are not stored. Zero
// affected rows means the id is unknown and returns ErrNotFound.
Error SessionManager::setSessionTestSuppressed(const std::string& id, bool on) {
  SessionTest rec;
  rec.Suppress = on;
  auto n = UpdateColumns(*db_, id, rec, {"suppress"});
  if (!n) {
    log_.Error("session test update failed", {{"error", n.error()}});
    return Error::New("unable to update test suppression status");
  }
  return *n == 0 ? ErrNotFound() : Error();
}

// Updates only the note column and otherwise behaves like setSessionTestSuppressed.
Error SessionManager::setSessionTestNote(const std::string& id, const std::string& note) {
  SessionTest rec;
  rec.Note = note;
  auto n = UpdateColumns(*db_, id, rec, {"note"});
  if (!n) {
    log_.Error("session test update failed", {{"error", n.error()}});
    return Error::New("unable to update test note");
  }
  return *n == 0 ? ErrNotFound() : Error();
}

// Pages in two steps: first the ids, then the full rows for that page, then all their locations in
// one query.
Result<std::vector<SessionTest>> SessionManager::getSequenceTests(const std::string& sequenceId,
                                                                  int64_t limit, int64_t offset,
                                                                  bool includeSuppressed) {
  auto fail = [&](const Error& err) -> Error {
    log_.Error("sequence tests get failed", {{"error", err}, {"id", sequenceId}});
    return Error::New("unable to get sequence tests");
  };
  log_.Debug("fetching sequences tests",
             {{"limit", limit}, {"offset", offset}, {"id", sequenceId}});
  // The page is chosen on identifiers and start times only, then its rows are read whole: sorting
  // every matching row with its stored data would copy all of them into the sorter per page.
  std::vector<std::string> pageIds;
  Error err = QuerySql(*db_,
                       "SELECT id FROM session_tests WHERE session_sequence_id = ? AND "
                       "(suppress = ? OR suppress = ?) ORDER BY started DESC LIMIT ? OFFSET ?",
                       {sequenceId, int64_t{0}, int64_t{includeSuppressed ? 1 : 0}, limit, offset},
                       [&](std::vector<DbValue>& row) {
                         if (auto id = std::get_if<std::string>(&row[0])) pageIds.push_back(*id);
                       });
  if (err) return fail(err);
  // FindIn has no set row order, so rows are keyed by id and put back in pageIds order to keep
  // newest-first. An id whose row is gone by the second read is dropped from the page.
  auto rows = FindIn<SessionTest>(*db_, "id", pageIds);
  if (!rows) return fail(rows.error());
  std::map<std::string, SessionTest> byId;
  for (auto& t : *rows)
    byId.emplace(t.Id, std::move(t));
  Result<std::vector<SessionTest>> tests = std::vector<SessionTest>{};
  for (const auto& id : pageIds)
    if (auto it = byId.find(id); it != byId.end()) tests->push_back(std::move(it->second));

  std::vector<std::string> ids;
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < tests->size(); i++) {
    auto& t = (*tests)[i];
    // Every test starts with an empty list, so a test with no locations returns an empty list
    // rather than none.
    t.Locations.emplace();
    ids.push_back(t.Id);
    index.emplace(t.Id, i);
  }
  // One query fetches the locations for the whole page, and index routes each one to its test.
  auto locs = FindIn<TestLocation>(*db_, "session_test_id", ids);
  if (!locs) return fail(locs.error());
  for (auto& l : *locs)
    if (auto it = index.find(l.SessionTestId); it != index.end())
      (*tests)[it->second].Locations->push_back(std::move(l));
  for (auto& t : *tests)
    t.Decode();
  return tests;
}

} // namespace agent
