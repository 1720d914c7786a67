/*
 * Serves REST routes for four record kinds (level plans, testing parameters, endpoints and metric
 * sets) stored in the "refdata" database. CreateRefDataManager queues one route registration per
 * kind; each registration reaches the manager through a shared holder that is filled only after
 * the database has opened and migrated. Each handler decodes the body, checks id, name and any
 * kind-specific fields, and then calls the generic list, get, remove or update helpers. Those
 * helpers log a database failure with its cause and answer with the kind's fixed text from its
 * Kind table. Metric sets span the set table and the Metric table, so their create, update and
 * delete run inside one database transaction.
 */
#include "refdata/refdata_manager.hpp"

#include <set>
#include <string>

#include "core/logger.hpp"
#include "core/net_utils.hpp"
#include "model/refdata_records.hpp"
#include "refdata/metric_catalogue.hpp"
#include "store/database_registry.hpp"
#include "store/repository.hpp"
#include "store/schemas.hpp"
#include "web/auth_handler.hpp"
#include "web/json_reply.hpp"
#include "web/router.hpp"

namespace agent {
namespace {

// The texts of one record kind: what its log entries and failure answers say.
struct Kind {
  const char* parseFailure;
  const char* createLog;
  const char* createText;
  const char* updateLog;
  const char* updateText;
  const char* getLog;
  const char* getText;
  const char* listLog;
  const char* listText;
  const char* deleteLog;
  const char* deleteText;
};

// Each table fills the eleven fields in declaration order: the parse-failure log text, then log
// and answer pairs for create, update, get, list and delete.
const Kind kPlan = {"level plan parse failure", "plan create failed",    "unable to create plan",
                    "plan update failed",       "unable to update plan", "plan get failed",
                    "unable to get plan",       "plan list failed",      "unable to list plans",
                    "plan delete failed",       "unable to delete plan"};
const Kind kParams = {
    "parameters parse failure", "parameters create failed",    "unable to create parameters",
    "parameters update failed", "unable to update parameters", "parameters get failed",
    "unable to get parameters", "parameters list failed",      "unable to list parameters",
    "parameters delete failed", "unable to delete parameters"};
const Kind kEndpoint = {
    "endpoint parse failure", "endpoint create failed",    "unable to create endpoint",
    "endpoint update failed", "unable to update endpoint", "endpoint get failed",
    "unable to get endpoint", "endpoints list failed",     "unable to list endpoints",
    "endpoint delete failed", "unable to delete endpoint"};
const Kind kMetricSet = {
    "metric set parse failure", "metric set create failed",    "unable to create metric set",
    "metric set update failed", "unable to update metric set", "metric set get failed",
    "unable to get metric set", "metric sets list failed",     "unable to list metric sets",
    "metric set delete failed", "unable to delete metric set"};

// The service does no background work of its own; its value lies in the routes that the Register
// methods add when the queued registrations run.
class RefDataManager : public AppService {
public:
  RefDataManager(const AppState& state, Logger log, std::shared_ptr<Database> db)
      : state_(state), log_(std::move(log)), db_(std::move(db)) {}

  // Blocks until the application context ends, then marks this service done on wg so shutdown can
  // proceed.
  Error Run(WaitGroup& wg, const Context& appCtx) override {
    log_.Debug("starting");
    appCtx.Wait();
    log_.Debug("shutdown");
    wg.Done();
    return Error();
  }

  // Each Register method creates a group under api and puts auth in front of every route in that
  // group.
  void RegisterPlans(web::RouterGroup& api, web::AuthHandler& auth);
  void RegisterMetrics(web::RouterGroup& api, web::AuthHandler& auth);
  void RegisterParameters(web::RouterGroup& api, web::AuthHandler& auth);
  void RegisterEndpoints(web::RouterGroup& api, web::AuthHandler& auth);

private:
  // Decodes a request body; on failure logs it, answers 500 with the decoder's text and returns
  // nothing.
  template <class T>
  std::optional<T> decodeBody(const web::Request& req, web::Response& res, const Kind& kind) {
    auto rec = DecodeJson<T>(req.body);
    if (!rec) {
      log_.Debug(kind.parseFailure, {{"error", rec.error()}});
      // The failure answer is written here, so a caller only has to return when it gets nothing
      // back.
      web::ReplyDecodeFailure(res, rec.error());
      return std::nullopt;
    }
    return std::move(*rec);
  }

  // A database failure: logged with its cause, answered with the kind's fixed text only.
  Error failed(const char* logMsg, const char* text, const Error& err) {
    log_.Error(logMsg, {{"error", err}});
    return Error::New(text);
  }
  // The same as failed, with the record id added to the log entry.
  Error failedId(const char* logMsg, const char* text, const Error& err, const std::string& id) {
    log_.Error(logMsg, {{"error", err}, {"id", id}});
    return Error::New(text);
  }

  template <class T> Result<Json> list(const Kind& kind, const FindOptions& o = {});
  template <class T> Result<T> get(const Kind& kind, const std::string& id);
  template <class T> Error remove(const Kind& kind, const std::string& id);
  // Writes columns of the row with rec.Id; ErrNotFound when there is no such row.
  template <class T>
  Error update(const Kind& kind, T& rec, const std::vector<std::string>& columns);

  // Fills the fields that are derived rather than stored: DurationSec comes from the estimate
  // using the configured L4 interval buffer, and Display appends it to the name. For example, name
  // "quick" with an estimate of 12 gives "quick (~12s)". Returns p so that it can be used inside
  // ToJson.
  TestingParameters& decorate(TestingParameters& p) const {
    p.DurationSec = EstimateDurationSec(p, state_.Settings.Analysis.L4.IntervalBufferMs);
    p.Display = p.Name + " (~" + std::to_string(p.DurationSec) + "s)";
    return p;
  }

  Error validateMetrics(const MetricSet& set) const;
  Result<MetricSet> getMetricSet(const std::string& id);

  // A copy of the application state, read for its settings.
  AppState state_;
  Logger log_;
  std::shared_ptr<Database> db_;
};

// Slices the plan down to its LevelPlanInfo base, so create and patch answers carry only the info
// part, as the list does.
Json infoOf(const LevelPlan& p) { return ToJson(static_cast<const LevelPlanInfo&>(p)); }

// Reads the rows matching o. A failure is logged and answered with the kind's fixed list text. The
// if constexpr keeps the decorate call out of other instantiations, because decorate only accepts
// TestingParameters.
template <class T> Result<Json> RefDataManager::list(const Kind& kind, const FindOptions& o) {
  auto rows = Find<T>(*db_, o);
  if (!rows) return failed(kind.listLog, kind.listText, rows.error());
  if constexpr (std::is_same_v<T, TestingParameters>)
    for (auto& p : *rows)
      decorate(p);
  return ToJson(*rows);
}

// Not-found is passed through unlogged so that the reply can answer it as not found. Any other
// error is logged with the id and replaced by the kind's fixed text.
template <class T> Result<T> RefDataManager::get(const Kind& kind, const std::string& id) {
  auto row = FindById<T>(*db_, id);
  if (!row && !Is(row.error(), ErrNotFound()))
    return failedId(kind.getLog, kind.getText, row.error(), id);
  return row;
}

// The deleted-row count is not checked, so the call answers success whatever number of rows was
// removed, zero included.
template <class T> Error RefDataManager::remove(const Kind& kind, const std::string& id) {
  auto n = DeleteWhere<T>(*db_, "id = ?", {id});
  if (!n) return failedId(kind.deleteLog, kind.deleteText, n.error(), id);
  return Error();
}

// Only the named columns are written. UpdateColumns returns the affected-row count and sets
// updated, which is copied into rec so that the reply shows it.
template <class T>
Error RefDataManager::update(const Kind& kind, T& rec, const std::vector<std::string>& columns) {
  int64_t updated = 0;
  auto n = UpdateColumns(*db_, rec.Id, rec, columns, &updated);
  if (!n) return failed(kind.updateLog, kind.updateText, n.error());
  // An update never creates a row: an id nobody stored is not found.
  if (*n == 0) return ErrNotFound();
  rec.Updated = updated;
  return Error();
}

// The checks before a record is written: the id for updates, then the name.
Error checkIdAndName(bool isUpdate, const DbModel& m, const std::string& name) {
  // The id is checked first, so an update that lacks both an id and a name reports the missing id.
  if (isUpdate && m.Id.empty()) return ValidationError("no id provided in update");
  if (name.empty()) return ValidationError("name is required");
  return Error();
}

Error checkAddress(const std::string& address) {
  auto ip = ValidateIpV4(address);
  // Joining with ErrValidation lets an Is check classify the failure as a validation error while
  // keeping the validator's own text.
  if (!ip) return Join(ErrValidation(), ip.error());
  return Error();
}

// Rejects a null or empty metric list, then walks the metrics in order and reports the first
// problem. An unknown source is checked before a duplicate, so for a catalogued source X listed as
// X, X the answer is "duplicate metric type X".
Error RefDataManager::validateMetrics(const MetricSet& set) const {
  if (!set.Metrics || set.Metrics->empty())
    return ValidationError("at least 1 metric must be provided");
  std::set<std::string> seen;
  for (const auto& m : *set.Metrics) {
    if (!FindMetricSource(m.SourceName))
      return ValidationError("invalid metric type " + m.SourceName);
    if (!seen.insert(m.SourceName).second)
      return ValidationError("duplicate metric type " + m.SourceName);
  }
  return Error();
}

// The set is fetched first, so an unknown id answers not found before the metrics are queried.
Result<MetricSet> RefDataManager::getMetricSet(const std::string& id) {
  auto set = get<MetricSet>(kMetricSet, id);
  if (!set) return set.error();
  FindOptions o;
  o.Where = "metric_set_id = ?";
  o.Args = {id};
  auto metrics = Find<Metric>(*db_, o);
  if (!metrics) return failedId(kMetricSet.getLog, kMetricSet.getText, metrics.error(), id);
  // Each metric gets its full catalogue entry attached. If a stored name is no longer in the
  // catalogue, the whole read fails with a plain error that is not logged.
  for (auto& m : *metrics) {
    auto source = FindMetricSource(m.SourceName);
    if (!source) return Error::New("invalid metric type " + m.SourceName);
    m.Source = *source;
  }
  set->Metrics = std::move(*metrics);
  return set;
}

void RefDataManager::RegisterPlans(web::RouterGroup& api, web::AuthHandler& auth) {
  web::RouterGroup g = api.Group("/plans");
  g.Use(auth);
  g.Get("", [this](web::Request&, web::Response& res) {
    FindOptions o;
    // The rows are read as LevelPlanInfo but live in LevelPlan's table, so the table name is given
    // explicitly.
    o.Table = TableNameOf<LevelPlan>();
    web::ReplyJson(res, list<LevelPlanInfo>(kPlan, o));
  });
  g.Get("/:id", [this](web::Request& req, web::Response& res) {
    web::ReplyRecord(res, get<LevelPlan>(kPlan, req.Param("id")));
  });
  g.Delete("/:id", [this](web::Request& req, web::Response& res) {
    web::ReplyStatus(res, remove<LevelPlan>(kPlan, req.Param("id")));
  });
  g.Post("", [this](web::Request& req, web::Response& res) {
    auto plan = decodeBody<LevelPlan>(req, res, kPlan);
    if (!plan) return;
    if (Error err = checkIdAndName(false, *plan, plan->Name)) return web::ReplyStatus(res, err);
    if (Error err = Create(*db_, *plan))
      return web::ReplyStatus(res, failed(kPlan.createLog, kPlan.createText, err));
    web::ReplyJson(res, infoOf(*plan));
  });
  g.Patch("", [this](web::Request& req, web::Response& res) {
    auto plan = decodeBody<LevelPlan>(req, res, kPlan);
    if (!plan) return;
    if (Error err = checkIdAndName(true, *plan, plan->Name)) return web::ReplyStatus(res, err);
    // NonZeroColumns skips fields left empty in the body, so their stored values stay. The reply
    // is built from the body, so fields that were not sent show as empty in it.
    if (Error err = update(kPlan, *plan, NonZeroColumns(*plan))) return web::ReplyStatus(res, err);
    web::ReplyJson(res, infoOf(*plan));
  });
}

void RefDataManager::RegisterParameters(web::RouterGroup& api, web::AuthHandler& auth) {
  web::RouterGroup g = api.Group("/params");
  g.Use(auth);
  g.Get("", [this](web::Request&, web::Response& res) {
    // Every row in the list is decorated inside list before it is turned into JSON.
    web::ReplyJson(res, list<TestingParameters>(kParams));
  });
  g.Get("/:id", [this](web::Request& req, web::Response& res) {
    auto p = get<TestingParameters>(kParams, req.Param("id"));
    // Decorates only on success; a failed get is passed through unchanged to ReplyRecord.
    if (p) decorate(*p);
    web::ReplyRecord(res, p);
  });
  g.Delete("/:id", [this](web::Request& req, web::Response& res) {
    web::ReplyStatus(res, remove<TestingParameters>(kParams, req.Param("id")));
  });
  g.Post("", [this](web::Request& req, web::Response& res) {
    auto p = decodeBody<TestingParameters>(req, res, kParams);
    if (!p) return;
    if (Error err = checkIdAndName(false, *p, p->Name)) return web::ReplyStatus(res, err);
    if (Error err = Create(*db_, *p))
      return web::ReplyStatus(res, failed(kParams.createLog, kParams.createText, err));
    // The reply is decorated after the row is created, so its DurationSec and Display come from
    // the estimate.
    web::ReplyJson(res, ToJson(decorate(*p)));
  });
  g.Patch("", [this](web::Request& req, web::Response& res) {
    auto p = decodeBody<TestingParameters>(req, res, kParams);
    if (!p) return;
    if (Error err = checkIdAndName(true, *p, p->Name)) return web::ReplyStatus(res, err);
    // Every column is written, so a switch turned off (false, 0, "") is stored as such.
    if (Error err = update(kParams, *p, AllColumns<TestingParameters>()))
      return web::ReplyStatus(res, err);
    web::ReplyJson(res, ToJson(decorate(*p)));
  });
}

// Both create and patch pass the body's address to ValidateIpV4 before anything is written.
void RefDataManager::RegisterEndpoints(web::RouterGroup& api, web::AuthHandler& auth) {
  web::RouterGroup g = api.Group("/endpoints");
  g.Use(auth);
  g.Get("", [this](web::Request&, web::Response& res) {
    web::ReplyJson(res, list<Endpoint>(kEndpoint));
  });
  g.Get("/:id", [this](web::Request& req, web::Response& res) {
    web::ReplyRecord(res, get<Endpoint>(kEndpoint, req.Param("id")));
  });
  g.Delete("/:id", [this](web::Request& req, web::Response& res) {
    web::ReplyStatus(res, remove<Endpoint>(kEndpoint, req.Param("id")));
  });
  g.Post("", [this](web::Request& req, web::Response& res) {
    auto e = decodeBody<Endpoint>(req, res, kEndpoint);
    if (!e) return;
    if (Error err = checkIdAndName(false, *e, e->Name)) return web::ReplyStatus(res, err);
    // The name is checked before the address, so a body that fails both reports the missing name.
    if (Error err = checkAddress(e->Address)) return web::ReplyStatus(res, err);
    if (Error err = Create(*db_, *e))
      return web::ReplyStatus(res, failed(kEndpoint.createLog, kEndpoint.createText, err));
    web::ReplyJson(res, ToJson(*e));
  });
  g.Patch("", [this](web::Request& req, web::Response& res) {
    auto e = decodeBody<Endpoint>(req, res, kEndpoint);
    if (!e) return;
    if (Error err = checkIdAndName(true, *e, e->Name)) return web::ReplyStatus(res, err);
    if (Error err = checkAddress(e->Address)) return web::ReplyStatus(res, err);
    // Only non-empty fields are written: an update cannot clear a location or an API key.
    if (Error err = update(kEndpoint, *e, NonZeroColumns(*e))) return web::ReplyStatus(res, err);
    web::ReplyJson(res, ToJson(*e));
  });
}

void RefDataManager::RegisterMetrics(web::RouterGroup& api, web::AuthHandler& auth) {
  web::RouterGroup g = api.Group("/metrics");
  g.Use(auth);
  g.Get("", [this](web::Request&, web::Response& res) {
    web::ReplyJson(res, list<MetricSet>(kMetricSet));
  });
  // The catalogue answer needs neither the manager nor the database, so this lambda captures
  // nothing.
  g.Get("/sources",
        [](web::Request&, web::Response& res) { web::ReplyJson(res, ToJson(MetricSources())); });
  g.Get("/:id", [this](web::Request& req, web::Response& res) {
    web::ReplyRecord(res, getMetricSet(req.Param("id")));
  });
  g.Delete("/:id", [this](web::Request& req, web::Response& res) {
    const std::string id = req.Param("id");
    // The metric rows are deleted before the set row, within one transaction. ErrNotFound is
    // returned when no set row had that id.
    Error err = db_->Transaction([&]() -> Error {
      auto metrics = DeleteWhere<Metric>(*db_, "metric_set_id = ?", {id});
      if (!metrics) return metrics.error();
      auto sets = DeleteWhere<MetricSet>(*db_, "id = ?", {id});
      if (!sets) return sets.error();
      if (*sets == 0) return ErrNotFound();
      return Error();
    });
    // Not-found goes out as is; any other failure is logged with the id and answered with the
    // fixed delete text.
    if (err && !Is(err, ErrNotFound()))
      err = failedId(kMetricSet.deleteLog, kMetricSet.deleteText, err, id);
    web::ReplyStatus(res, err);
  });
  g.Post("", [this](web::Request& req, web::Response& res) {
    auto set = decodeBody<MetricSet>(req, res, kMetricSet);
    if (!set) return;
    if (Error err = checkIdAndName(false, *set, set->Name)) return web::ReplyStatus(res, err);
    if (Error err = validateMetrics(*set)) return web::ReplyStatus(res, err);
    // The set row is written first so that its Id, as it stands after Create, can be stamped on
    // each metric. The stamped copies replace the body's metrics so the reply shows them.
    Error err = db_->Transaction([&]() -> Error {
      std::vector<Metric> metrics = *set->Metrics;
      if (Error e = Create(*db_, *set)) return e;
      for (auto& m : metrics)
        m.MetricSetId = set->Id;
      set->Metrics = metrics;
      return CreateAll(*db_, metrics);
    });
    // Any failure inside the transaction, from either the set or its metrics, is logged and
    // answered with the fixed create text.
    if (err) return web::ReplyStatus(res, failed(kMetricSet.createLog, kMetricSet.createText, err));
    web::ReplyJson(res, ToJson(*set));
  });
  g.Patch("", [this](web::Request& req, web::Response& res) {
    auto set = decodeBody<MetricSet>(req, res, kMetricSet);
    if (!set) return;
    if (Error err = checkIdAndName(true, *set, set->Name)) return web::ReplyStatus(res, err);
    if (Error err = validateMetrics(*set)) return web::ReplyStatus(res, err);
    // The body's metrics replace the stored ones, all in one transaction.
    Error err = db_->Transaction([&]() -> Error {
      auto removed = DeleteWhere<Metric>(*db_, "metric_set_id = ?", {set->Id});
      if (!removed) return failed(kMetricSet.updateLog, kMetricSet.updateText, removed.error());
      if (Error e = update(kMetricSet, *set, NonZeroColumns(*set))) return e;
      std::vector<Metric> metrics = *set->Metrics;
      for (auto& m : metrics)
        m.MetricSetId = set->Id;
      if (Error e = CreateAll(*db_, metrics))
        return failed(kMetricSet.updateLog, kMetricSet.updateText, e);
      return Error();
    });
    if (err) return web::ReplyStatus(res, err);
    // Only the DbModel part of the set is answered, not its name or metrics.
    web::ReplyJson(res, ToJson(static_cast<const DbModel&>(*set)));
  });
}

} // namespace

Result<std::shared_ptr<AppService>> CreateRefDataManager(const AppState& state) {
  Logger log = GetLogger("REF");
  // The web server adds the routes when it starts, after every service has been created, so
  // the manager exists by then (unless its creation failed and the agent does not start).
  auto holder = std::make_shared<std::shared_ptr<RefDataManager>>();
  using Register = void (RefDataManager::*)(web::RouterGroup&, web::AuthHandler&);
  // Each name is used in the queue error, and each member pointer is the Register method that the
  // registration runs.
  const std::pair<const char*, Register> registrations[] = {
      {"levelplans", &RefDataManager::RegisterPlans},
      {"metrics", &RefDataManager::RegisterMetrics},
      {"parameters", &RefDataManager::RegisterParameters},
      {"endpoints", &RefDataManager::RegisterEndpoints},
  };
  for (const auto& [name, fn] : registrations) {
    ApiRegistration reg;
    reg.Name = name;
    // fn is copied into the lambda because a structured binding cannot be captured directly before
    // C++20. mode is copied so the lambda does not refer to state after this call.
    reg.Func = [holder, fn = fn, mode = state.Mode](web::RouterGroup& api, web::AuthHandler& auth) {
      // Registers nothing outside mode "prb", or when the holder is still empty.
      if (mode != "prb" || !*holder) return;
      ((**holder).*fn)(api, auth);
    };
    // A queue failure returns before the database is opened. Registrations queued earlier then
    // keep an empty holder and register nothing.
    if (Error err = state.Channels->QueueApiRegistration(std::move(reg)))
      return Error::Wrap(std::string("unable to queue api registration ") + name + " ", err);
  }

  // The database must open and migrate before the manager is built; on either failure the holder
  // stays empty.
  auto db = GetDatabase(state.AppDirs.Data, "refdata");
  if (!db) return Error::Wrap("unable to get ref data db ", db.error());
  if (Error err = MigrateRefData(**db)) return Error::Wrap("unable to init ref data db ", err);

  *holder = std::make_shared<RefDataManager>(state, log, *db);
  // The holder and the returned service share ownership of the same manager.
  return std::shared_ptr<AppService>(*holder);
}

} // namespace agent
