/*
 * Keeps the configured iperf3 servers: a built-in default held in memory and the servers stored in
 * the database. loadLocked decides which stored servers are enabled and records them in portMap_,
 * and CheckRefreshServerList caches the result in servers_. Add, update and delete write to the
 * database and only reset the load time, so the next check reloads. All shared state is read and
 * written under srvMutex_.
 */
#include "l4server/server_list.hpp"

#include <algorithm>
#include <cctype>

#include "store/ids.hpp"
#include "store/repository.hpp"

namespace agent::l4server {
namespace {

// The cached list counts as stale after 60,000 ms.
constexpr int64_t kRefreshAfterMs = 60 * 1000;

// The key is the interface name followed directly by the port: ("eth0", 5202) gives "eth05202",
// and an unbound ("", 5202) gives "5202".
std::string portKey(const std::string& iface, int64_t port) { return iface + std::to_string(port); }

} // namespace

Error ValidateServer(const L4TestingEndpoint& ep) {
  // Ports from 1024 to 49999 are accepted, except 5201, which belongs to the default server: 80
  // and 5201 fail, 5202 passes. An empty interface passes the letters-and-digits check.
  if (ep.Port == kDefaultServerPort || ep.Port < 1024 || ep.Port > 49999)
    return ValidationError("invalid port");
  if (ep.Name.empty()) return ValidationError("name is required");
  // The interface name becomes part of the pid file name, which the process list must read
  // back: letters and digits only.
  if (!std::all_of(ep.Interface.begin(), ep.Interface.end(),
                   [](unsigned char c) { return std::isalnum(c) != 0; }))
    return ValidationError("interface name may hold only letters and digits");
  return Error();
}

ServerList::ServerList(std::shared_ptr<Database> db, int64_t maxSecondary, Logger log)
    : db_(std::move(db)), maxSecondary_(maxSecondary), log_(std::move(log)) {
  // The default server gets a new id with each construction, so its id differs from one run to the
  // next; DeleteServer compares against this id.
  default_.Id = NewUuid();
  default_.Updated = NowMilli();
  default_.Name = "Default";
  default_.Port = kDefaultServerPort;
  default_.Active = true;
  default_.Default = true;
  servers_ = {default_};
}

Result<std::vector<L4TestingEndpoint>> ServerList::GetServers() {
  std::lock_guard lk(srvMutex_);
  return loadLocked();
}

Result<std::vector<L4TestingEndpoint>> ServerList::loadLocked() {
  FindOptions o;
  o.Order = "port ASC";
  auto stored = Find<L4TestingEndpoint>(*db_, o);
  if (!stored) {
    log_.Error("l4 servers list failed", {{"error", stored.error()}});
    return Error::New("unable to list servers");
  }
  portMap_.clear();
  // The default server claims the unbound key for port 5201 before any stored server is
  // considered.
  portMap_[portKey("", kDefaultServerPort)] = default_.Id;
  int64_t enabled = 0;
  std::vector<L4TestingEndpoint> out = {default_};
  // Stored servers arrive in ascending port order. A server is enabled only when it is active, not
  // on 5201, within maxSecondary_, and its port is free both unbound and on its interface. With
  // maxSecondary_ 1 and active servers on 5202 and 5203, only 5202 is enabled.
  for (auto& ep : *stored) {
    // Default and Disabled are always recomputed here, never taken from the stored row.
    ep.Default = false;
    ep.Disabled = true;
    if (ep.Active && ep.Port != kDefaultServerPort && enabled < maxSecondary_ &&
        !portKeyTakenLocked(ep)) {
      ep.Disabled = false;
      enabled++;
      portMap_[portKey(ep.Interface, ep.Port)] = ep.Id;
    }
    out.push_back(std::move(ep));
  }
  return out;
}

bool ServerList::portKeyTakenLocked(const L4TestingEndpoint& ep) const {
  return portMap_.count(portKey("", ep.Port)) || portMap_.count(portKey(ep.Interface, ep.Port));
}

void ServerList::CheckRefreshServerList(bool force) {
  std::lock_guard lk(srvMutex_);
  const int64_t now = NowMilli();
  if (force) {
    log_.Debug("forced refresh of server list");
  } else if (now - svrLoadTs_ > kRefreshAfterMs) {
    log_.Debug("timed refresh of server list", {{"last", svrLoadTs_}});
  } else {
    return;
  }
  // A failed load leaves svrLoadTs_ unchanged, so the next check tries again.
  auto list = loadLocked();
  if (!list) {
    log_.Error("reload of server list failed", {{"error", list.error()}});
    return;
  }
  servers_ = std::move(*list);
  svrLoadTs_ = now;
}

std::vector<L4TestingEndpoint> ServerList::Servers() const {
  std::lock_guard lk(srvMutex_);
  return servers_;
}

void ServerList::invalidate() {
  std::lock_guard lk(srvMutex_);
  svrLoadTs_ = 0;
}

Result<L4TestingEndpoint> ServerList::AddServer(L4TestingEndpoint ep) {
  if (Error err = ValidateServer(ep)) return err;
  // The store assigns identifier and time; the computed flags are never taken from a client.
  ep.Id.clear();
  ep.Updated = 0;
  ep.Default = false;
  if (Error err = Create(*db_, ep)) {
    log_.Error("server create failed", {{"error", err}});
    return Error::New("unable to create server");
  }
  // invalidate takes srvMutex_ itself, so it must run before lk locks the same non-recursive mutex
  // here.
  invalidate();
  std::lock_guard lk(srvMutex_);
  // Disabled is judged only against the port map of the last load, without maxSecondary_, so the
  // next load may decide otherwise.
  ep.Disabled = !(ep.Active && !portKeyTakenLocked(ep));
  return ep;
}

Result<L4TestingEndpoint> ServerList::UpdateServer(L4TestingEndpoint ep) {
  if (ep.Id.empty()) return ValidationError("no id provided in update");
  if (Error err = ValidateServer(ep)) return err;
  int64_t updated = 0;
  // Every column is written, and the store's update time comes back through updated.
  auto n = UpdateColumns(*db_, ep.Id, ep, AllColumns<L4TestingEndpoint>(), &updated);
  if (!n) {
    log_.Error("server update failed", {{"error", n.error()}});
    return Error::New("unable to update server");
  }
  // An update never creates a server: an identifier nobody stored is not found.
  if (*n == 0) return ErrNotFound();
  ep.Updated = updated;
  invalidate();
  return ep;
}

Error ServerList::DeleteServer(const std::string& id) {
  if (id == default_.Id) return Error::New("unable to delete the default server");
  // The number of deleted rows is not checked, so an id that was never stored also answers
  // success.
  auto n = DeleteWhere<L4TestingEndpoint>(*db_, "id = ?", {id});
  if (!n) {
    log_.Error("server delete failed", {{"error", n.error()}, {"id", id}});
    return Error::New("unable to delete server");
  }
  invalidate();
  return Error();
}

} // namespace agent::l4server
