#pragma once
// SocketClientManager: the WebSocket clients of the browser application. It hands every message
// of the global socket message queue to the addressed client (or to all clients), keeps a client
// that reconnects with the same identifier within the rejoin window as the same client, and
// publishes arrivals (event 0) and final departures (event 1) on the SocketClients distributor.
//
// Threads: each connection has a handler (the caller of HandleClient), a reader and a writer;
// ProcessSocketMessages runs on a thread of the caller's; each disconnection while rejoining is
// allowed starts a waiter thread, owned here and joined on Reset or destruction.
//
// Thread-safety: all public operations may be called from any thread.
// Lock order: clientMtx_ before a distributor's lock, a client queue's lock and a rejoiner's
// lock; a client's write lock (Client::mtx) is taken only by that client's writer and never
// together with clientMtx_.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/chan.hpp"
#include "core/distributor.hpp"
#include "core/logger.hpp"
#include "core/socket_message.hpp"

namespace agent::web {

class WsConnection;

// How long a disconnected client may take to come back as the same client.
inline constexpr std::chrono::milliseconds kSocketRejoinWindow{5000};
// Write deadline of the close frame sent when a client is stopped.
inline constexpr std::chrono::milliseconds kSocketCloseDeadline{3000};
// Capacity of each client's outgoing queue.
inline constexpr size_t kSocketClientQueueCapacity = 100;
// Status code and reason of the close frame sent when a client is stopped.
inline constexpr int kSocketCloseGoingAway = 1001;

class SocketClientManager {
public:
  // distrib: where client events are published; allowRejoin: whether a disconnected client may
  // rejoin within rejoinWindow; ignoreDebug: leave out the manager's routine debug entries.
  SocketClientManager(std::shared_ptr<Distributor<SocketClientEventMessage>> distrib,
                      bool allowRejoin, Logger logger, bool ignoreDebug,
                      std::chrono::milliseconds rejoinWindow = kSocketRejoinWindow,
                      std::chrono::milliseconds closeDeadline = kSocketCloseDeadline);
  // Resets the manager, waits for every running HandleClient and joins the waiter threads.
  ~SocketClientManager();
  SocketClientManager(const SocketClientManager&) = delete;
  SocketClientManager& operator=(const SocketClientManager&) = delete;

  // Serves one connection of the client clientId; blocks for the life of the connection.
  void HandleClient(const std::string& clientId, std::shared_ptr<WsConnection> conn);
  // Hands out every message taken from queue until the queue is closed. Never waits for a client.
  void ProcessSocketMessages(Chan<SocketMessage> queue);
  // Ends rejoining, stops every client and waits until their readers and writers have ended.
  // Connections that arrive afterwards are closed at once.
  void Reset();

private:
  struct Client;
  struct Rejoiner;
  struct Waiter {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  void runWriter(Client& c) const;
  static void runReader(Client& c);
  void waitForRejoin(const std::shared_ptr<Rejoiner>& rejoiner);
  // Starts waitForRejoin for a new waiter; called with clientMtx_ held for writing.
  void startWaiter(const std::shared_ptr<Rejoiner>& rejoiner);
  void publish(const std::string& clientId, SocketClientEvent event) const;

  // Guards activeClients_, allowRejoin_, recentClients_, resetDone_ and waiters_.
  std::shared_mutex clientMtx_;
  std::vector<std::shared_ptr<Client>> activeClients_; // in order of connection
  WaitGroup clientWG_;                                 // handlers whose reader or writer still runs
  Logger logger_;
  std::shared_ptr<Distributor<SocketClientEventMessage>> distrib_;
  bool allowRejoin_;
  std::map<std::string, std::shared_ptr<Rejoiner>> recentClients_; // may still rejoin
  bool ignoreDebug_;
  std::chrono::milliseconds rejoinWindow_;
  std::chrono::milliseconds closeDeadline_;
  bool resetDone_ = false;      // Reset has run: new connections are refused
  std::vector<Waiter> waiters_; // waitForRejoin threads not yet joined
  WaitGroup handlerWG_;         // HandleClient calls in progress
};

} // namespace agent::web
