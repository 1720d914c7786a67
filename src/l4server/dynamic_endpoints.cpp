/*
 * Manages the one-shot iperf3 servers lent to analysers. A reservation checks the owner's security
 * key against the cached API keys, picks free ports, starts one detached server per port and
 * records each instance with a sequence number. A release only flags instances. The periodic check
 * compares a snapshot of the records with a process listing keyed by instance id: it ends released
 * or overdue processes, drops records whose process is gone, and ends listed dynamic processes
 * that have no record. API keys are loaded from, created in or rotated in the key-value database
 * and cached under the same lock.
 */
#include "l4server/dynamic_endpoints.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <openssl/crypto.h>

#include "core/security_key.hpp"
#include "core/utils.hpp"
#include "measure/iperf3_tool.hpp"
#include "store/repository.hpp"

namespace agent::l4server {
namespace {

// The check ends an instance once it has run more than its duration plus kGraceSec whole seconds.
constexpr int64_t kMinDurationSec = 5;
constexpr int64_t kGraceSec = 10;
constexpr size_t kInstanceIdLength = 10;
constexpr size_t kApiKeyLength = 20;

std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args)
    out += (out.empty() ? "" : " ") + a;
  return out;
}

bool sameKey(const std::string& a, const std::string& b) {
  // CRYPTO_memcmp takes the same time whatever the contents, so the comparison does not reveal how
  // many leading bytes matched. Lengths are compared first because it needs equal sizes.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// True when a TCP server may listen on the port: another program's listener there would make
// the one-shot server fail right after it detached, leaving the analyser a dead port.
bool portFree(int64_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // When no probe socket can be made, the port is treated as free and left for the server start to
  // fail.
  if (fd < 0) return true;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok =
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// The daemon's process id from its pid file, which may appear (and be filled) a moment after
// the starting command returned.
Result<int> readPid(const std::string& pidFile) {
  Result<int> pid = ReadPidFile(pidFile, 2);
  // iperf3 creates the file before it writes the number: an empty file is read again.
  for (int i = 0; i < 5 && !pid && std::filesystem::exists(pidFile); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pid = ReadPidFile(pidFile, 0);
  }
  return pid;
}

int64_t wholeSecondsSince(std::chrono::system_clock::time_point t) {
  // The cast truncates: 15.9 seconds counts as 15.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - t)
      .count();
}

} // namespace

DynamicEndpoints::DynamicEndpoints(std::shared_ptr<Database> kvDb, const L4Processes& procs,
                                   Logger log, PortRange ports)
    : kvDb_(std::move(kvDb)), procs_(procs), log_(std::move(log)), ports_(ports) {}

Error DynamicEndpoints::DoSecurityCheck(const std::string& securityKey, const std::string& owner) {
  std::lock_guard lk(dynamicMutex_);
  return securityCheckLocked(securityKey, owner);
}

Error DynamicEndpoints::securityCheckLocked(const std::string& securityKey,
                                            const std::string& owner) const {
  // An empty owner is refused before any key is tried.
  if (owner.empty()) return Error::New("missing owner id");
  for (const auto& key : apiKeys_) {
    // The expected key is derived from the owner and each cached API key value. The first match
    // passes; each key tried before it logs a warning. With no cached keys, every check fails.
    if (sameKey(BadSecurityKey(owner, key.Value), securityKey)) return Error();
    log_.Warn("security key check failed for dynamic server operation",
              {{"owner", owner}, {"key", key.Key}});
  }
  return Error::New("invalid api key");
}

Result<std::vector<L4DynamicEndpointInstance>>
DynamicEndpoints::ActiveEPReserve(const Context& runCtx, const L4DynamicEndpointReservation& req) {
  std::lock_guard lk(dynamicMutex_);
  // The key check comes first, so a bad key is reported as a validation error even while closing.
  if (Error err = securityCheckLocked(req.ApiCheck, req.Owner)) return Join(ErrValidation(), err);
  if (closed_) return Join(ErrCommandFailure(), Error::New("- service is stopping"));
  int64_t seconds = req.DurationSec;
  if (seconds < kMinDurationSec) {
    log_.Warn("overriding dynamic server duration with minimum seconds",
              {{"requested", seconds}, {"minimum", kMinDurationSec}});
    seconds = kMinDurationSec;
  }
  log_.Debug("reserving dynamic server ports",
             {{"owner", req.Owner}, {"count", req.Count}, {"duration", seconds}});
  // A negative count becomes 0: no ports are collected and the empty list is returned as success.
  const int64_t count = std::max<int64_t>(req.Count, 0);

  std::vector<int64_t> ports;
  // The scan goes upward from First and skips ports already in dynamicPortMap_ and ports whose
  // probe fails. With 50000 reserved and count 2, it yields 50001 and 50002 if they are free.
  for (int64_t p = ports_.First; p <= ports_.Last && static_cast<int64_t>(ports.size()) < count;
       p++)
    if (!dynamicPortMap_.count(p) && portFree(p)) ports.push_back(p);
  if (static_cast<int64_t>(ports.size()) < count)
    return Join(ErrCommandFailure(), Error::New("- insufficient ports available"));

  std::vector<L4DynamicEndpointInstance> made;
  for (int64_t port : ports) {
    L4DynamicEndpointInstance inst;
    inst.Id = RandomString(kInstanceIdLength);
    inst.Owner = req.Owner;
    inst.Port = port;
    inst.Reserved = UnixMilliSecondAndTime().UnixMilli;
    inst.Duration = seconds;
    const std::string pidFile =
        PidFilePath(procs_.PidDir(), inst.Id, std::string(kDynamicInterface), port);
    const auto args = measure::Iperf3OneShotServerArgs(port, pidFile);
    log_.Debug("dynamic ep command args", {{"args", joinArgs(args)}});
    // The command runs while dynamicMutex_ is held, so every other locking member waits for all
    // the starts.
    CommandOutput out = procs_.Runner().ExecCancellableCommandWithTimeout(runCtx, 10, args);
    if (out.err) {
      log_.Error("unable to start dynamic L4 server",
                 {{"error", out.err}, {"endpointId", inst.Id}, {"port", port}});
      // After a failed start, the remaining ports are not tried. Instances started so far stay
      // recorded, and the size check below reports the shortfall.
      break;
    }
    log_.Debug("dynamic ep command executed", {{"output", out.output}});
    auto pid = readPid(pidFile);
    // An unreadable pid is only logged. The instance is still recorded with Proc left at its
    // default, because the check pairs by id, not pid.
    if (!pid) {
      log_.Error("unable to confirm dynamic L4 server PID",
                 {{"error", pid.error()}, {"endpointId", inst.Id}, {"port", port}});
    } else {
      inst.Proc = *pid;
    }
    // Started is taken after the process was launched and drives the expiry check. Reserved, taken
    // earlier in milliseconds, is only logged.
    inst.Started = std::chrono::system_clock::now();
    // The sequence number is assigned under the lock, so sequence order matches insertion order.
    dynamicPortMap_[port] = Slot{inst, ++reserveSeq_};
    made.push_back(std::move(inst));
  }
  if (made.size() != ports.size())
    return Join(ErrCommandFailure(), Error::New("- failed to create required server instances"));
  return made;
}

Error DynamicEndpoints::ActiveEPRelease(const L4DynamicEndpointRelease& req) {
  std::lock_guard lk(dynamicMutex_);
  if (Error err = securityCheckLocked(req.ApiCheck, req.Owner)) return Join(ErrValidation(), err);
  // Only flags are set; the check ends the processes. An owner with no instances still succeeds.
  for (auto& [port, slot] : dynamicPortMap_) {
    if (slot.inst.Owner != req.Owner) continue;
    log_.Debug("marking dynamic L4 server for release",
               {{"endpointId", slot.inst.Id}, {"port", port}, {"proc", slot.inst.Proc}});
    slot.inst.Release = true;
  }
  return Error();
}

void DynamicEndpoints::CheckDynamicServers(const Context& ctx) {
  log_.Debug("starting dynamic server check");
  // Instances reserved up to now had their processes started before the listing begins, so
  // the listing shows them while they run. Later ones may be missing from it although they
  // run: they are left for the next check rather than dropped.
  const uint64_t listedSeq = reserveSeq_.load();
  // A failed listing skips the whole round, leaving every record and process as it was.
  auto listed = procs_.GetProcessList(false, true);
  if (!listed) {
    log_.Warn("unable to enumerate L4 server instances", {{"error", listed.error()}});
    return;
  }
  // The records are copied so that terminations and logging below run without the lock.
  std::vector<Slot> snapshot;
  {
    std::lock_guard lk(dynamicMutex_);
    for (const auto& [port, slot] : dynamicPortMap_)
      snapshot.push_back(slot);
  }
  log_.Debug("checking dynamic L4 servers",
             {{"configured", snapshot.size()}, {"found", listed->size()}});

  // Removes the instance unless its port was given to another one meanwhile.
  auto remove = [this](const L4DynamicEndpointInstance& inst) {
    std::lock_guard lk(dynamicMutex_);
    auto it = dynamicPortMap_.find(inst.Port);
    if (it != dynamicPortMap_.end() && it->second.inst.Id == inst.Id) dynamicPortMap_.erase(it);
  };

  for (const Slot& slot : snapshot) {
    // Cancellation stops the round early. Unpaired listed processes are then not ended until the
    // next check.
    if (ctx.Done()) return;
    const L4DynamicEndpointInstance& inst = slot.inst;
    bool released = false;
    {
      std::lock_guard lk(dynamicMutex_);
      auto it = dynamicPortMap_.find(inst.Port);
      // Records removed, or ports reassigned to a new instance since the snapshot, are skipped by
      // comparing ids.
      if (it == dynamicPortMap_.end() || it->second.inst.Id != inst.Id) continue;
      released = it->second.inst.Release;
    }
    log_.Debug("Checking dynamic L4 server", {{"endpointId", inst.Id},
                                              {"port", inst.Port},
                                              {"started", inst.Reserved},
                                              {"duration", inst.Duration},
                                              {"released", released}});
    // Each listed process paired with a record is erased from the listing, so what remains
    // afterwards has no record.
    auto found = listed->find(inst.Id);
    if (found != listed->end()) {
      EpInstance proc = found->second;
      listed->erase(found);
      const int64_t running = wholeSecondsSince(inst.Started);
      // With duration 5 and grace 10, an instance expires once running exceeds 15, at 16 whole
      // seconds.
      const bool expired = inst.Duration + kGraceSec < running;
      if (!released && expired)
        log_.Warn("dynamic server exceeded duration", {{"endpointId", inst.Id},
                                                       {"port", inst.Port},
                                                       {"started", inst.Reserved},
                                                       {"duration", inst.Duration},
                                                       {"running", running}});
      if (released || expired) {
        procs_.TerminateL4Endpoint(proc, false);
        remove(inst);
      } else {
        log_.Debug("dynamic L4 server running as expected",
                   {{"endpointId", inst.Id},
                    {"port", inst.Port},
                    {"started", inst.Reserved},
                    {"duration", inst.Duration},
                    {"remaining", inst.Duration - running + kGraceSec}});
      }
      continue;
    }
    // Instances recorded after listedSeq was read may have started after the listing and are kept
    // until the next check.
    if (slot.seq > listedSeq) continue;
    log_.Debug("dynamic L4 server instance not found", {{"endpointId", inst.Id},
                                                        {"port", inst.Port},
                                                        {"started", inst.Reserved},
                                                        {"duration", inst.Duration},
                                                        {"released", released}});
    if (released)
      log_.Debug("dynamic L4 server instance released and not found, removing");
    else
      log_.Warn("unreleased dynamic L4 server instance found, removing");
    // The process is absent from the listing, so only the record is dropped and nothing is
    // terminated.
    remove(inst);
  }

  if (listed->empty()) return;
  log_.Info("terminating unnecessary dynamic ep instances", {{"count", listed->size()}});
  // These are dynamic processes no current record claims, such as one left over from a removed
  // record.
  for (const auto& [id, proc] : *listed)
    procs_.TerminateL4Endpoint(proc, false);
}

void DynamicEndpoints::RefreshApiKeys() {
  std::lock_guard lk(dynamicMutex_);
  FindOptions o;
  // Both key names are loaded in ascending name order. A failed query returns early and keeps the
  // previous cache.
  o.Where = "\"key\" IN (?,?)";
  o.Args = {std::string(kApiKey1), std::string(kApiKey2)};
  o.Order = "\"key\" ASC";
  auto keys = Find<KeyValDbEntry>(*kvDb_, o);
  if (!keys) {
    log_.Error("l4 api keys list failed", {{"error", keys.error()}});
    return;
  }
  // The cache is replaced as a whole, so a key deleted from the database disappears here too.
  apiKeys_ = std::move(*keys);
}

std::optional<KeyValDbEntry> DynamicEndpoints::cachedKeyLocked(const std::string& name) const {
  for (const auto& k : apiKeys_)
    if (k.Key == name) return k;
  return std::nullopt;
}

Result<KeyValDbEntry> DynamicEndpoints::GetOrGenerateApiKey(const std::string& name,
                                                            bool regenerate) {
  std::lock_guard lk(dynamicMutex_);
  auto cached = cachedKeyLocked(name);
  // Without regeneration, a cached key is returned without touching the database.
  if (cached && !regenerate) return *cached;
  if (cached) {
    KeyValDbEntry rec = *cached;
    rec.Value = RandomString(kApiKeyLength);
    log_.Info("regenerating api key", {{"key", name}});
    int64_t updated = 0;
    // Only the value column is written. The database's update time comes back through updated and
    // is copied into the record.
    auto n = UpdateColumns(*kvDb_, rec.Id, rec, {"value"}, &updated);
    // Zero rows updated counts as a failure like a query error. The cache changes only after a
    // successful update.
    if (!n || *n == 0) {
      log_.Error("api key update failed",
                 {{"error", n ? Error::New("no api key record updated") : n.error()}});
      return Error::New("unable to update api key");
    }
    rec.Updated = updated;
    for (auto& k : apiKeys_)
      if (k.Key == name) k = rec;
    return rec;
  }
  // A key absent from the cache is created even if it exists in the database but was never loaded
  // by RefreshApiKeys.
  KeyValDbEntry rec;
  rec.Key = name;
  rec.Value = RandomString(kApiKeyLength);
  log_.Info("generating missing api key", {{"key", name}});
  if (Error err = Create(*kvDb_, rec)) {
    log_.Error("api key creation failed", {{"error", err}});
    return Error::New("unable to create api key");
  }
  // The new key is cached only after Create succeeds.
  apiKeys_.push_back(rec);
  return rec;
}

std::vector<KeyValDbEntry> DynamicEndpoints::ApiKeys() const {
  std::lock_guard lk(dynamicMutex_);
  return apiKeys_;
}

std::map<int64_t, L4DynamicEndpointInstance> DynamicEndpoints::Reserved() const {
  std::lock_guard lk(dynamicMutex_);
  std::map<int64_t, L4DynamicEndpointInstance> out;
  for (const auto& [port, slot] : dynamicPortMap_)
    out[port] = slot.inst;
  return out;
}

void DynamicEndpoints::Exclusive(const std::function<void()>& fn) {
  std::lock_guard lk(dynamicMutex_);
  // fn runs under the non-recursive dynamicMutex_, so it must not call any locking member of this
  // object, or it deadlocks.
  fn();
}

void DynamicEndpoints::Close() {
  std::lock_guard lk(dynamicMutex_);
  // Taking the lock waits for a reservation in progress. Reservations after this are refused, but
  // releases and checks still run.
  closed_ = true;
}

} // namespace agent::l4server
