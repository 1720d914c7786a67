/*
 * Registers the session routes and implements the session and sequence operations on the session
 * database, each turning a store failure into a logged error and a fixed client message.
 * CreateSessionManager builds the manager, queues its route registration, opens and migrates the
 * databases, and clears abandoned exports. Routes are added only through registerApi, and only in
 * mode prb. Changes that touch several tables run inside one db_->Transaction call. The three
 * RecordDef functions describe the request bodies used for JSON decoding.
 */
#include "session/session_manager.hpp"

#include <algorithm>
#include <map>

#include "session/paging.hpp"
#include "session/session_manager_internal.hpp"
#include "store/database_registry.hpp"
#include "store/schemas.hpp"

namespace agent {

const RecordDef<SequenceCopyRequest>& RecordTraits<SequenceCopyRequest>::Def() {
  using R = SequenceCopyRequest;
  // A function-local static, so the definition is built on the first call and shared by every
  // later decode; the JSON keys are "name" and "reverse".
  static const RecordDef<R> def{"SequenceCopyRequest",
                                Fields<R>(Field<R>("Name", "name", &R::Name, kNotStored),
                                          Field<R>("Reverse", "reverse", &R::Reverse, kNotStored)),
                                {},
                                {}};
  return def;
}

const RecordDef<PlanAddRequest>& RecordTraits<PlanAddRequest>::Def() {
  using R = PlanAddRequest;
  static const RecordDef<R> def{
      "PlanAddRequest", Fields<R>(Field<R>("PlanId", "planId", &R::PlanId, kNotStored)), {}, {}};
  return def;
}

const RecordDef<TestNoteRequest>& RecordTraits<TestNoteRequest>::Def() {
  using R = TestNoteRequest;
  static const RecordDef<R> def{
      "TestNoteRequest", Fields<R>(Field<R>("Note", "note", &R::Note, kNotStored)), {}, {}};
  return def;
}

Result<std::shared_ptr<AppService>> CreateSessionManager(const AppState& state) {
  Logger log = GetLogger("REF");
  auto mgr = std::make_shared<SessionManager>(state, log);

  ApiRegistration reg;
  reg.Name = "session";
  // The lambda holds mgr by shared pointer, so the manager lives as long as the queued
  // registration.
  reg.Func = [mgr](web::RouterGroup& api, web::AuthHandler& auth) { mgr->registerApi(api, auth); };
  if (Error err = state.Channels->QueueApiRegistration(std::move(reg)))
    return Error::Wrap("unable to queue api registration ", err);

  auto db = GetDatabase(state.AppDirs.Data, "session");
  if (!db) return Error::Wrap("unable to get session db ", db.error());
  if (Error err = MigrateSession(**db)) return Error::Wrap("unable to init session db ", err);
  auto refDb = GetDatabase(state.AppDirs.Data, "refdata");
  if (!refDb) return Error::Wrap("unable to get ref data db ", refDb.error());

  mgr->SetDatabases(*db, *refDb);
  // Exports of an earlier run that was killed midway are never sent: their files go.
  RemoveAbandonedExports(log);
  return std::shared_ptr<AppService>(mgr);
}

Error SessionManager::Run(WaitGroup& wg, const Context& appCtx) {
  log_.Debug("starting");
  // Run does no work of its own: it blocks until the app context ends, then signals the wait
  // group.
  appCtx.Wait();
  log_.Debug("shutdown");
  wg.Done();
  return Error();
}

void SessionManager::registerApi(web::RouterGroup& api, web::AuthHandler& auth) {
  // In any other mode no session routes exist at all.
  if (appState_.Mode != "prb") return;
  web::RouterGroup g = api.Group("/sessions");
  g.Use(auth);
  registerSessionRoutes(g);
  registerPlanRoutes(g);
  registerResultRoutes(g);
  registerExportRoute(g);
}

void SessionManager::registerSessionRoutes(web::RouterGroup& g) {
  using web::Request;
  using web::Response;
  g.Get("", [this](Request& req, Response& res) {
    // Missing query values arrive empty and get the defaults: "?limit=0&offset=-5" gives Limit 10
    // and Offset 0.
    auto page = GetLimitAndOffset(req.Query("offset"), req.Query("limit"));
    web::ReplyRecord(res, listSessions(page.Limit, page.Offset));
  });
  g.Get("/:sessionId", [this](Request& req, Response& res) {
    web::ReplyRecord(res, getSession(req.Param("sessionId")));
  });
  g.Delete("/:id", [this](Request& req, Response& res) {
    web::ReplyStatus(res, deleteSession(req.Param("id")));
  });
  g.Post("", [this](Request& req, Response& res) {
    // DecodeBody has already answered when it returns nothing, so no second reply is sent.
    auto body = DecodeBody<Session>(log_, "session parse failure", req, res);
    if (body) web::ReplyRecord(res, createSession(std::move(*body)));
  });
  g.Patch("/:id", [this](Request& req, Response& res) {
    auto body = DecodeBody<Session>(log_, "session parse failure", req, res);
    if (body) web::ReplyRecord(res, updateSession(req.Param("id"), *body));
  });
  g.Patch("/:id/report", [this](Request& req, Response& res) {
    auto body = DecodeBody<Session>(log_, "session parse failure", req, res);
    if (body) web::ReplyRecord(res, updateSessionReport(req.Param("id"), *body));
  });
  g.Patch("/:id/active", [this](Request& req, Response& res) {
    web::ReplyStatus(res, updateSessionActive(req.Param("id")));
  });

  // Only seqId is read here; the sessionId segment is not compared with the sequence's session,
  // and the same holds for the other sequence routes.
  g.Get("/:sessionId/seq/:seqId/loc", [this](Request& req, Response& res) {
    web::ReplyRecord(res, getSequenceLocations(req.Param("seqId")));
  });
  g.Post("/:sessionId/seq", [this](Request& req, Response& res) {
    auto body = DecodeBody<SessionSequence>(log_, "session sequence parse failure", req, res);
    if (body) web::ReplyRecord(res, addSequence(req.Param("sessionId"), *body));
  });
  g.Delete("/:sessionId/seq/:seqId", [this](Request& req, Response& res) {
    web::ReplyStatus(res, deleteSequence(req.Param("seqId")));
  });
  g.Patch("/:sessionId/seq/:seqId", [this](Request& req, Response& res) {
    auto body = DecodeBody<SessionSequence>(log_, "session sequence parse failure", req, res);
    if (body) web::ReplyRecord(res, updateSequence(req.Param("seqId"), *body));
  });
  g.Post("/:sessionId/seq/:seqId/copy", [this](Request& req, Response& res) {
    auto body =
        DecodeBody<SequenceCopyRequest>(log_, "session sequence copy parse failure", req, res);
    if (body) web::ReplyRecord(res, copySequence(req.Param("seqId"), *body));
  });
}

// ---------------------------------------------------------------------------------------------
// Sessions.

Result<std::vector<SessionInfo>> SessionManager::listSessions(int64_t limit, int64_t offset) {
  auto fail = [&](const Error& err) -> Error {
    log_.Error("session list failed", {{"error", err}});
    return Error::New("unable to list sessions");
  };
  FindOptions o;
  // Reading the Session table into SessionInfo leaves the report column out of the list.
  o.Table = TableNameOf<Session>(); // read into SessionInfo, so the report is never read
  // The most recently activated sessions come first.
  o.Order = "active_at DESC";
  o.Limit = limit;
  o.Offset = offset;
  auto sessions = Find<SessionInfo>(*db_, o);
  if (!sessions) return fail(sessions.error());

  std::vector<std::string> ids;
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < sessions->size(); i++) {
    auto& s = (*sessions)[i];
    // Every listed session gets a sequence list, empty when it has none.
    s.Sequences.emplace();
    ids.push_back(s.Id);
    index.emplace(s.Id, i);
  }
  // One batched query fetches the sequences of all listed sessions, and index routes each one to
  // its session; with no sessions, FindIn runs no query and returns an empty list.
  auto seqs = FindIn<SessionSequence>(*db_, "session_id", ids, "updated ASC, rowid");
  if (!seqs) return fail(seqs.error());
  for (auto& q : *seqs)
    if (auto it = index.find(q.SessionId); it != index.end())
      (*sessions)[it->second].Sequences->push_back(std::move(q));
  return sessions;
}

Result<Session> SessionManager::getSession(const std::string& id) {
  auto fail = [&](const Error& err) -> Error {
    log_.Error("session get failed", {{"error", err}, {"id", id}});
    return Error::New("unable to get session");
  };
  auto s = FindById<Session>(*db_, id);
  // A missing session goes back as not found without logging; other store errors are logged.
  if (!s) return Is(s.error(), ErrNotFound()) ? ErrNotFound() : fail(s.error());
  // Plans are read without their "base64" column.
  auto plans = ChildrenOf<SessionPlan>(*db_, "session_id", id, {"base64"});
  if (!plans) return fail(plans.error());
  auto seqs = ChildrenOf<SessionSequence>(*db_, "session_id", id);
  if (!seqs) return fail(seqs.error());
  auto locs = ChildrenOf<SessionLocation>(*db_, "session_id", id);
  if (!locs) return fail(locs.error());
  s->Plans = std::move(*plans);
  s->Sequences = std::move(*seqs);
  s->Locations = std::move(*locs);
  return s;
}

Result<DbModel> SessionManager::createSession(Session s) {
  if (s.Name.empty()) return ValidationError("name is required");
  // The session and the sequences, plans and locations sent with it, all or none.
  Error err = db_->Transaction([&]() -> Error {
    if (Error e = Create(*db_, s)) return e;
    // A generic lambda serves the three optional lists; an absent or empty list adds nothing. Each
    // record gets s.Id as it stands after Create.
    auto createOwned = [&](auto& list) -> Error {
      if (!list || list->empty()) return Error();
      for (auto& rec : *list)
        rec.SessionId = s.Id;
      return CreateAll(*db_, *list);
    };
    if (Error e = createOwned(s.Sequences)) return e;
    if (Error e = createOwned(s.Plans)) return e;
    return createOwned(s.Locations);
  });
  if (err) {
    log_.Error("session create failed", {{"error", err}});
    return Error::New("unable to create session");
  }
  return DbModel{s.Id, s.Updated};
}

Result<DbModel> SessionManager::updateSession(const std::string& id, const Session& s) {
  if (id.empty()) return ValidationError("no id provided in update");
  if (s.Name.empty()) return ValidationError("name is required");
  // Only the name and notes columns are written; a count of 0 means no row had this id.
  auto n = UpdateColumns(*db_, id, s, {"name", "notes"});
  if (!n) {
    log_.Error("session update failed", {{"error", n.error()}});
    return Error::New("unable to update session");
  }
  if (*n == 0) return ErrNotFound();
  return DbModel{id, s.Updated};
}

Result<DbModel> SessionManager::updateSessionReport(const std::string& id, const Session& s) {
  if (id.empty()) return ValidationError("no id provided in update");
  // Only the report column is written, and unlike updateSession no name is required.
  auto n = UpdateColumns(*db_, id, s, {"report"});
  if (!n) {
    log_.Error("session report update failed", {{"error", n.error()}});
    return Error::New("unable to update session report");
  }
  if (*n == 0) return ErrNotFound();
  return DbModel{id, s.Updated};
}

Error SessionManager::updateSessionActive(const std::string& id) {
  if (id.empty()) return ValidationError("no id provided in update");
  // A blank Session carries only the new time, and only its active_at column is written.
  Session s;
  s.ActiveAt = NowMilli();
  auto n = UpdateColumns(*db_, id, s, {"active_at"});
  if (!n) {
    log_.Error("session update failed", {{"error", n.error()}});
    return Error::New("unable to update session active date");
  }
  if (*n == 0) return ErrNotFound();
  log_.Info("reactivated session", {{"id", id}});
  return Error();
}

Error SessionManager::deleteSession(const std::string& id) {
  // Test locations are found through session_tests, so they must go before those tests; the
  // session row goes last. An unknown id deletes nothing and still succeeds.
  Error err = db_->Transaction([&]() -> Error {
    auto tl = DeleteWhere<TestLocation>(
        *db_, "session_test_id IN (SELECT id FROM session_tests WHERE session_id = ?)", {id});
    if (!tl) return tl.error();
    log_.Debug("session test locations deleted");
    if (auto n = DeleteWhere<SessionTest>(*db_, "session_id = ?", {id}); !n) return n.error();
    log_.Debug("session tests deleted");
    if (auto n = DeleteWhere<SessionLocation>(*db_, "session_id = ?", {id}); !n) return n.error();
    log_.Debug("session locations deleted");
    if (auto n = DeleteWhere<SessionPlan>(*db_, "session_id = ?", {id}); !n) return n.error();
    if (auto n = DeleteWhere<SessionSequence>(*db_, "session_id = ?", {id}); !n) return n.error();
    if (auto n = DeleteWhere<Session>(*db_, "id = ?", {id}); !n) return n.error();
    return Error();
  });
  if (err) {
    log_.Error("session delete failed", {{"error", err}, {"id", id}});
    return Error::New("unable to delete session");
  }
  return Error();
}

// ---------------------------------------------------------------------------------------------
// Sequences.

Result<DbModel> SessionManager::addSequence(const std::string& sessionId,
                                            const SessionSequence& body) {
  // Only the name is taken from the body; the session id comes from the route.
  SessionSequence seq;
  seq.SessionId = sessionId;
  seq.Name = body.Name;
  if (Error err = Create(*db_, seq)) {
    log_.Error("session sequence add failed", {{"error", err}, {"sessionId", sessionId}});
    return Error::New("unable to add session sequence");
  }
  return DbModel{seq.Id, seq.Updated};
}

Result<DbModel> SessionManager::updateSequence(const std::string& id, const SessionSequence& body) {
  if (id.empty()) return ValidationError("no id provided in update");
  auto n = UpdateColumns(*db_, id, body, {"name", "notes"});
  if (!n) {
    log_.Error("session sequence update failed", {{"error", n.error()}});
    return Error::New("unable to update session sequence");
  }
  if (*n == 0) return ErrNotFound();
  return DbModel{id, body.Updated};
}

Error SessionManager::deleteSequence(const std::string& id) {
  // The order is the same as in deleteSession. A missing sequence ends the transaction with
  // ErrNotFound, which is logged below and then passed on as not found.
  Error err = db_->Transaction([&]() -> Error {
    log_.Debug("checking for associated tests");
    // The test locations of the sequence's tests go with them, so that none is left behind.
    auto tl = DeleteWhere<TestLocation>(
        *db_, "session_test_id IN (SELECT id FROM session_tests WHERE session_sequence_id = ?)",
        {id});
    if (!tl) return tl.error();
    if (auto n = DeleteWhere<SessionTest>(*db_, "session_sequence_id = ?", {id}); !n)
      return n.error();
    if (auto n = DeleteWhere<SessionLocation>(*db_, "session_sequence_id = ?", {id}); !n)
      return n.error();
    auto n = DeleteWhere<SessionSequence>(*db_, "id = ?", {id});
    if (!n) return n.error();
    return *n == 0 ? ErrNotFound() : Error();
  });
  if (err) {
    log_.Error("session sequence delete failed", {{"error", err}, {"id", id}});
    return Is(err, ErrNotFound()) ? ErrNotFound() : Error::New("unable to delete session sequence");
  }
  return Error();
}

Result<DbModel> SessionManager::copySequence(const std::string& id,
                                             const SequenceCopyRequest& body) {
  if (id.empty()) return ValidationError("no id provided in copy");
  DbModel copied;
  Error err = db_->Transaction([&]() -> Error {
    auto src = FindById<SessionSequence>(*db_, id);
    // An unknown source id ends the transaction with not found, which is passed on to the caller
    // below.
    if (!src) return src.error();
    auto locs = ChildrenOf<SessionLocation>(*db_, "session_sequence_id", id);
    if (!locs) return locs.error();

    SessionSequence seq;
    seq.SessionId = src->SessionId;
    seq.Name = body.Name;
    if (Error e = Create(*db_, seq)) {
      log_.Error("session sequence copy add failed", {{"error", e}, {"sequenceId", id}});
      return e;
    }
    // Each copy keeps the coordinates, plan and session of its source and points at the new
    // sequence.
    std::vector<SessionLocation> copies;
    copies.reserve(locs->size());
    for (const auto& l : *locs) {
      SessionLocation c;
      c.X = l.X;
      c.Y = l.Y;
      c.SessionPlanId = l.SessionPlanId;
      c.SessionSequenceId = seq.Id;
      c.SessionId = l.SessionId;
      copies.push_back(std::move(c));
    }
    // ChildrenOf reads in rowid order, so with Reverse the copies are handed to CreateAll last to
    // first.
    if (body.Reverse) std::reverse(copies.begin(), copies.end());
    if (Error e = CreateAll(*db_, copies)) {
      log_.Error("sequence locations copy failed", {{"error", e}, {"sequenceId", id}});
      return e;
    }
    copied = DbModel{seq.Id, seq.Updated};
    return Error();
  });
  // Every failure other than not found becomes one fixed message; create failures were logged
  // inside the transaction.
  if (err)
    return Is(err, ErrNotFound()) ? ErrNotFound() : Error::New("unable to copy session sequence");
  return copied;
}

Result<std::vector<SessionLocation>> SessionManager::getSequenceLocations(const std::string& id) {
  auto fail = [&](const Error& err) -> Error {
    log_.Error("session sequence get failed", {{"error", err}, {"id", id}});
    return Error::New("unable to get session sequence");
  };
  auto seq = FindById<SessionSequence>(*db_, id);
  // The lookup of the sequence makes an unknown id answer not found rather than an empty list.
  if (!seq) return Is(seq.error(), ErrNotFound()) ? ErrNotFound() : fail(seq.error());
  auto locs = ChildrenOf<SessionLocation>(*db_, "session_sequence_id", id);
  if (!locs) return fail(locs.error());
  return locs;
}

} // namespace agent
