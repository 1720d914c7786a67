// Plans copied into sessions and the locations placed on them.
#include <algorithm>
#include <set>

#include "model/refdata_records.hpp"
#include "session/session_manager_internal.hpp"

namespace agent {

// Each route is relative to the group. The delete handlers pass only the plan or location id, so
// deletion never checks which session the record belongs to.
void SessionManager::registerPlanRoutes(web::RouterGroup& g) {
  using web::Request;
  using web::Response;
  g.Get("/:sessionId/plan/:planId", [this](Request& req, Response& res) {
    web::ReplyRecord(res, getPlan(req.Param("sessionId"), req.Param("planId")));
  });
  g.Delete("/:sessionId/plan/:planId", [this](Request& req, Response& res) {
    web::ReplyStatus(res, deletePlan(req.Param("planId")));
  });
  g.Post("/:sessionId/plan", [this](Request& req, Response& res) {
    log_.Debug("adding plan");
    auto body = DecodeBody<PlanAddRequest>(log_, "session plan parse failure", req, res);
    // When DecodeBody yields nothing, no record is written here.
    if (body) web::ReplyRecord(res, addPlan(req.Param("sessionId"), body->PlanId));
  });
  g.Delete("/:sessionId/loc/:locId", [this](Request& req, Response& res) {
    web::ReplyStatus(res, deleteLocation(req.Param("locId")));
  });
  g.Post("/:sessionId/loc", [this](Request& req, Response& res) {
    auto body = DecodeBody<SessionLocationInfo>(log_, "session location parse failure", req, res);
    if (body) web::ReplyRecord(res, addLocation(req.Param("sessionId"), *body));
  });
}

// Copies a reference-data level plan's name and Base64 payload into a new session plan row, then
// returns the new row's id and update time. An empty plan id fails validation, and a plan absent
// from reference data returns ErrNotFound unchanged. Any other lookup or insert error is logged
// and replaced by a generic error.
Result<DbModel> SessionManager::addPlan(const std::string& sessionId, const std::string& planId) {
  if (planId.empty()) return ValidationError("no plan id provided in update");
  auto level = FindById<LevelPlan>(*refDb_, planId);
  if (!level) {
    if (Is(level.error(), ErrNotFound())) return ErrNotFound();
    log_.Error("session plan add failed", {{"error", level.error()}, {"planId", planId}});
    return Error::New("unable to add session plan - plan not found");
  }
  // A copy: later changes to the level plan do not reach the session.
  SessionPlan plan;
  plan.Name = level->Name;
  // The found record is local and not read again, so its payload is moved rather than copied.
  plan.Base64 = std::move(level->Base64);
  plan.SessionId = sessionId;
  if (Error err = Create(*db_, plan)) {
    log_.Error("session plan add failed", {{"error", err}, {"sessionId", sessionId}});
    return Error::New("unable to add session plan");
  }
  return DbModel{plan.Id, plan.Updated};
}

// ErrNotFound is returned as it is, so the route can tell a missing plan from a failure. Only
// other lookup errors are logged and made generic.
Result<SessionPlan> SessionManager::getPlan(const std::string& sessionId,
                                            const std::string& planId) {
  log_.Debug("retrieving plan", {{"session", sessionId}, {"plan", planId}});
  auto plan = FindById<SessionPlan>(*db_, planId);
  if (!plan && !Is(plan.error(), ErrNotFound())) {
    log_.Error("session plan get failed", {{"error", plan.error()}, {"id", planId}});
    return Error::New("unable to get session plan");
  }
  return plan;
}

// Deletes each test in ids that no test_locations row still references, so callers must remove the
// links first. Ids go in batches of 500 to bound the bound parameters of the IN list; for example,
// 1203 ids run as 500, 500 and 203. Empty ids runs no query and returns no error.
Error SessionManager::deleteOrphanedTests(const std::vector<std::string>& ids) {
  constexpr size_t kBatch = 500;
  for (size_t start = 0; start < ids.size(); start += kBatch) {
    const size_t n = std::min(kBatch, ids.size() - start);
    std::vector<DbValue> args(ids.begin() + static_cast<std::ptrdiff_t>(start),
                              ids.begin() + static_cast<std::ptrdiff_t>(start + n));
    // The tests of this batch that still have a test location: one pass over the table.
    std::set<std::string> remaining;
    Error err = QuerySql(*db_,
                         "SELECT DISTINCT session_test_id FROM test_locations WHERE "
                         "session_test_id IN (" +
                             Placeholders(n) + ")",
                         args, [&](std::vector<DbValue>& row) {
                           // Only text values are collected as referenced test ids.
                           if (auto s = std::get_if<std::string>(&row[0])) remaining.insert(*s);
                         });
    if (err) return err;
    // Tests are deleted one at a time, in input order. The first failure returns at once and
    // leaves later ids in place; a caller's transaction then rolls the earlier deletes back.
    for (size_t i = start; i < start + n; i++) {
      if (remaining.count(ids[i])) continue;
      log_.Debug("deleting test with no remaining locations", {{"id", ids[i]}});
      if (auto d = DeleteWhere<SessionTest>(*db_, "id = ?", {ids[i]}); !d) return d.error();
    }
  }
  return Error();
}

// The steps run in a fixed order inside one transaction. The linked test ids are read before their
// links are deleted, because afterwards the subquery would find nothing. Then come the links, the
// tests left without links, the plan's locations and finally the plan. If no plan row is deleted,
// ErrNotFound rolls everything back, so an unknown id changes nothing. Outside the transaction,
// ErrNotFound is kept and other errors become generic.
Error SessionManager::deletePlan(const std::string& id) {
  Error err = db_->Transaction([&]() -> Error {
    log_.Debug("checking for associated tests");
    std::vector<std::string> tests;
    Error e = QuerySql(*db_,
                       "SELECT DISTINCT session_test_id from test_locations where location_id IN "
                       "(SELECT id FROM session_locations WHERE session_plan_id = ?)",
                       {id}, [&](std::vector<DbValue>& row) {
                         if (auto s = std::get_if<std::string>(&row[0])) tests.push_back(*s);
                       });
    if (e) return e;
    auto tl = DeleteWhere<TestLocation>(
        *db_, "location_id IN (SELECT id FROM session_locations WHERE session_plan_id = ?)", {id});
    if (!tl) return tl.error();
    log_.Debug("deleted associated test locations, checking for orphaned tests",
               {{"tests", tests.size()}});
    // This runs inside the transaction, so a failure here also undoes the link deletions above.
    if (Error o = deleteOrphanedTests(tests)) return o;
    if (auto n = DeleteWhere<SessionLocation>(*db_, "session_plan_id = ?", {id}); !n)
      return n.error();
    auto n = DeleteWhere<SessionPlan>(*db_, "id = ?", {id});
    if (!n) return n.error();
    return *n == 0 ? ErrNotFound() : Error();
  });
  if (err) {
    log_.Error("session plan delete failed", {{"error", err}, {"id", id}});
    return Is(err, ErrNotFound()) ? ErrNotFound() : Error::New("unable to delete session plan");
  }
  return Error();
}

// A location is added only when the session exists and both the body's sequence id and plan id are
// among that session's own. Any miss returns ErrNotFound, the same as an unknown session.
Result<DbModel> SessionManager::addLocation(const std::string& sessionId,
                                            const SessionLocationInfo& body) {
  // The sequence and the plan must both belong to the session.
  auto session = getSession(sessionId);
  if (!session) return ErrNotFound();
  const auto& seqs = *session->Sequences;
  const auto& plans = *session->Plans;
  if (std::none_of(seqs.begin(), seqs.end(),
                   [&](const SessionSequence& q) { return q.Id == body.SessionSequenceId; }) ||
      std::none_of(plans.begin(), plans.end(),
                   [&](const SessionPlan& p) { return p.Id == body.SessionPlanId; }))
    return ErrNotFound();

  SessionLocation loc;
  // Copies every request field into the base part of the new record; SessionId is then set from
  // the path.
  static_cast<SessionLocationInfo&>(loc) = body;
  loc.SessionId = sessionId;
  if (Error err = Create(*db_, loc)) {
    log_.Error("session location add failed", {{"error", err}, {"sessionId", sessionId}});
    return Error::New("unable to add session location");
  }
  return DbModel{loc.Id, loc.Updated};
}

// Does for one location what deletePlan does for a plan. It reads the location's links before
// deleting them, deletes the tests they leave orphaned, then deletes the location. Deleting zero
// rows returns ErrNotFound and rolls the transaction back.
Error SessionManager::deleteLocation(const std::string& id) {
  Error err = db_->Transaction([&]() -> Error {
    log_.Debug("checking for associated test locations");
    FindOptions o;
    o.Where = "location_id = ?";
    o.Args = {id};
    // Ordering by rowid, together with the first-seen dedup below, makes the order of the test ids
    // repeatable.
    o.Order = "rowid";
    auto found = Find<TestLocation>(*db_, o);
    if (!found) return found.error();
    log_.Debug("found associated test locations", {{"count", found->size()}});
    if (auto n = DeleteWhere<TestLocation>(*db_, "location_id = ?", {id}); !n) return n.error();
    log_.Debug("deleted associated test locations, checking for orphaned tests");

    std::vector<std::string> tests;
    std::set<std::string> seen;
    for (const auto& tl : *found)
      if (seen.insert(tl.SessionTestId).second) tests.push_back(tl.SessionTestId);
    if (Error o2 = deleteOrphanedTests(tests)) return o2;

    log_.Debug("deleting location", {{"id", id}});
    auto n = DeleteWhere<SessionLocation>(*db_, "id = ?", {id});
    if (!n) return n.error();
    return *n == 0 ? ErrNotFound() : Error();
  });
  if (err) {
    log_.Error("session location delete failed", {{"error", err}, {"id", id}});
    return Is(err, ErrNotFound()) ? ErrNotFound() : Error::New("unable to delete session location");
  }
  return Error();
}

} // namespace agent
