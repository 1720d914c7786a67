#pragma once
// The configured iperf3 servers of the test endpoint: the built-in default server on port 5201
// and the servers stored in database "server", with the rules that decide which of them run.
// Thread-safe: one lock guards the port map, the list loads, the cached list and its load time.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logger.hpp"
#include "core/result.hpp"
#include "model/server_records.hpp"
#include "store/database.hpp"

namespace agent::l4server {

inline constexpr int64_t kDefaultServerPort = 5201;

class ServerList {
public:
  // maxSecondary: the most stored servers that may be enabled at once.
  ServerList(std::shared_ptr<Database> db, int64_t maxSecondary, Logger log);

  const L4TestingEndpoint& DefaultServer() const { return default_; }

  // Loads the stored servers by port and decides which are enabled; rebuilds the port map.
  // Answers the default server followed by the stored ones. Error: "unable to list servers".
  Result<std::vector<L4TestingEndpoint>> GetServers();

  // Reloads the cached list when forced, invalidated or older than 60 seconds; a failed load
  // keeps the old list.
  void CheckRefreshServerList(bool force);
  // The cached list.
  std::vector<L4TestingEndpoint> Servers() const;

  // Validates and stores a new server; answers it with "disabled" as the current port map
  // decides. Errors: validation errors, "unable to create server".
  Result<L4TestingEndpoint> AddServer(L4TestingEndpoint ep);
  // Validates and writes every column of a stored server. Errors: validation errors, not found
  // for an identifier nobody stored, "unable to update server".
  Result<L4TestingEndpoint> UpdateServer(L4TestingEndpoint ep);
  // Errors: "unable to delete the default server", "unable to delete server".
  Error DeleteServer(const std::string& id);

private:
  Result<std::vector<L4TestingEndpoint>> loadLocked();
  bool portKeyTakenLocked(const L4TestingEndpoint& ep) const;
  void invalidate();

  std::shared_ptr<Database> db_;
  int64_t maxSecondary_;
  Logger log_;
  L4TestingEndpoint default_;

  mutable std::mutex srvMutex_;                // guards everything below
  std::map<std::string, std::string> portMap_; // port key -> enabled server id
  int64_t svrLoadTs_ = 0;                      // Unix ms of the last load; 0 forces one
  std::vector<L4TestingEndpoint> servers_;     // the cached list, default first
};

// The checks shared by add and update: port, name and interface name.
Error ValidateServer(const L4TestingEndpoint& ep);

} // namespace agent::l4server
