#pragma once
// The session manager's operations, shared by its route files. Each operation returns the
// answer's value or an error already in the form the client receives: the not-found error, a
// validation error, or a fixed text after logging the store's own error.
#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_service.hpp"
#include "core/app_state.hpp"
#include "core/logger.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "model/db_model.hpp"
#include "model/session_records.hpp"
#include "store/database.hpp"
#include "store/repository.hpp"
#include "web/auth_handler.hpp"
#include "web/json_reply.hpp"
#include "web/router.hpp"

namespace agent {

// Body of the sequence copy route.
struct SequenceCopyRequest {
  std::string Name;
  bool Reverse = false;
};

// Body of the route that adds a level plan to a session.
struct PlanAddRequest {
  std::string PlanId;
};

// Body of the route that sets a result's note.
struct TestNoteRequest {
  std::string Note;
};

AGENT_DECLARE_RECORD(SequenceCopyRequest)
AGENT_DECLARE_RECORD(PlanAddRequest)
AGENT_DECLARE_RECORD(TestNoteRequest)

// One export's own directory in the system's temporary directory ("agent-export-" and a random
// suffix), holding the files to pack, the ".tgz" and the encrypted ".bin". An advisory lock on
// the directory marks it as in use for as long as the object lives, so that a later start can
// tell the leftovers of a killed agent from the exports of another agent sharing the directory.
class ExportWorkDir {
public:
  static Result<std::shared_ptr<ExportWorkDir>> Create();
  ~ExportWorkDir(); // removes the directory with everything in it, then releases the lock
  ExportWorkDir(const ExportWorkDir&) = delete;
  ExportWorkDir& operator=(const ExportWorkDir&) = delete;
  const std::string& Path() const { return path_; }

private:
  ExportWorkDir(std::string path, int lockFd) : path_(std::move(path)), lockFd_(lockFd) {}
  std::string path_;
  int lockFd_;
};

// The encrypted archive of an export and the directory that holds it.
struct ExportFile {
  std::string Path;
  std::shared_ptr<ExportWorkDir> Dir;
};

// Removes the export directories that no running agent holds (left by an agent that was killed
// during an export); returns how many.
int RemoveAbandonedExports(const Logger& log);

// Thread-safe: holds no state of its own between requests; the database handles serialise their
// use and the multi-step changes run in transactions.
class SessionManager : public AppService {
public:
  SessionManager(AppState state, Logger log) : appState_(std::move(state)), log_(std::move(log)) {}

  // Set once by the constructor function, before any route runs.
  void SetDatabases(std::shared_ptr<Database> db, std::shared_ptr<Database> refDb) {
    db_ = std::move(db);
    refDb_ = std::move(refDb);
  }

  Error Run(WaitGroup& wg, const Context& appCtx) override;

  // Adds the group "/sessions" with the token check; only in mode prb.
  void registerApi(web::RouterGroup& api, web::AuthHandler& auth);

  // Sessions.
  Result<std::vector<SessionInfo>> listSessions(int64_t limit, int64_t offset);
  Result<Session> getSession(const std::string& id);
  Result<DbModel> createSession(Session s);
  Result<DbModel> updateSession(const std::string& id, const Session& s);
  Result<DbModel> updateSessionReport(const std::string& id, const Session& s);
  Error updateSessionActive(const std::string& id);
  Error deleteSession(const std::string& id);

  // Sequences.
  Result<DbModel> addSequence(const std::string& sessionId, const SessionSequence& body);
  Result<DbModel> updateSequence(const std::string& id, const SessionSequence& body);
  Error deleteSequence(const std::string& id);
  Result<DbModel> copySequence(const std::string& id, const SequenceCopyRequest& body);
  Result<std::vector<SessionLocation>> getSequenceLocations(const std::string& id);

  // Plans and locations (session_plans.cpp).
  Result<DbModel> addPlan(const std::string& sessionId, const std::string& planId);
  Result<SessionPlan> getPlan(const std::string& sessionId, const std::string& planId);
  Error deletePlan(const std::string& id);
  Result<DbModel> addLocation(const std::string& sessionId, const SessionLocationInfo& body);
  Error deleteLocation(const std::string& id);

  // Results (session_results.cpp).
  Result<SessionTest> getSessionTest(const std::string& id);
  Error setSessionTestSuppressed(const std::string& id, bool on);
  Error setSessionTestNote(const std::string& id, const std::string& note);
  Result<std::vector<SessionTest>> getSequenceTests(const std::string& sequenceId, int64_t limit,
                                                    int64_t offset, bool includeSuppressed);

  // Export (session_export.cpp): the encrypted archive of a whole session, made in temporary
  // files that are removed on every way out; the archive itself lives as long as the caller
  // keeps the returned ExportFile.
  Result<ExportFile> exportSession(const std::string& id);

private:
  void registerSessionRoutes(web::RouterGroup& g);
  void registerPlanRoutes(web::RouterGroup& g);
  void registerResultRoutes(web::RouterGroup& g);
  void registerExportRoute(web::RouterGroup& g);
  // Deletes the tests among ids that have no test location left.
  Error deleteOrphanedTests(const std::vector<std::string>& ids);

  AppState appState_;
  Logger log_;
  std::shared_ptr<Database> db_;    // "session"
  std::shared_ptr<Database> refDb_; // "refdata", for the level plans copied into sessions
};

// The export encryption key: the configured key file, or "export.key" in the data directory,
// made with 32 random bytes (mode 0600) on first use. Its length is checked by the encryption.
Result<std::string> LoadExportKey(const ExportSettings& settings, const AppDirectories& dirs);

// The records of T whose column holds one of values, in stored order (or the given order);
// values are bound in batches so that long lists stay within the statement's parameter limit.
// Every parent's children fall in one batch, so the order holds among the children of a parent.
template <Record T>
Result<std::vector<T>> FindIn(Database& db, const std::string& column,
                              const std::vector<std::string>& values,
                              const std::string& order = "rowid") {
  constexpr size_t kBatch = 500;
  std::vector<T> out;
  for (size_t start = 0; start < values.size(); start += kBatch) {
    const size_t n = std::min(kBatch, values.size() - start);
    FindOptions o;
    o.Where = column + " IN (" + Placeholders(n) + ")";
    o.Args.assign(values.begin() + static_cast<std::ptrdiff_t>(start),
                  values.begin() + static_cast<std::ptrdiff_t>(start + n));
    o.Order = order;
    auto rows = Find<T>(db, o);
    if (!rows) return rows.error();
    if (out.empty())
      out = std::move(*rows);
    else
      out.insert(out.end(), std::make_move_iterator(rows->begin()),
                 std::make_move_iterator(rows->end()));
  }
  return out;
}

// The rows of T owned by parentId through column, in stored order.
template <Record T>
Result<std::vector<T>> ChildrenOf(Database& db, const std::string& column,
                                  const std::string& parentId, std::vector<std::string> omit = {}) {
  FindOptions o;
  o.Where = column + " = ?";
  o.Args = {parentId};
  o.Order = "rowid";
  o.Omit = std::move(omit);
  return Find<T>(db, o);
}

// Decodes a request body into T; on failure logs logMsg with the decoder's error, answers 500
// with the decoder's text and returns nothing.
template <Record T>
std::optional<T> DecodeBody(const Logger& log, const char* logMsg, const web::Request& req,
                            web::Response& res) {
  auto rec = DecodeJson<T>(req.body);
  if (!rec) {
    log.Debug(logMsg, {{"error", rec.error()}});
    web::ReplyDecodeFailure(res, rec.error());
    return std::nullopt;
  }
  return std::move(*rec);
}

} // namespace agent
