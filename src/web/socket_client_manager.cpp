#include "web/socket_client_manager.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/context.hpp"
#include "core/json_writer.hpp"
#include "web/ws_connection.hpp"

namespace agent::web {

namespace {

constexpr const char* kCloseReason = "shutdown";
// A writer that has not ended this long after the close frame's own deadline is stuck in a
// message write (which has no deadline); the handler then closes the connection under it.
constexpr std::chrono::milliseconds kStuckWriterMargin{1000};

// One WebSocket text frame: the JSON object followed by a line feed.
std::string encodeFrame(const SocketMessageData& m) {
  nlohmann::ordered_json j;
  j["msgType"] = m.MsgType;
  j["data"] = m.Data;
  j["ts"] = m.Ts;
  std::string frame = EncodeJson(j);
  frame += '\n';
  return frame;
}

} // namespace

// One connection of a client.
struct SocketClientManager::Client {
  Client(std::string clientId, std::shared_ptr<WsConnection> c, Logger log)
      : id(std::move(clientId)), conn(std::move(c)), logger(std::move(log)),
        msg(kSocketClientQueueCapacity) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    stopCtx = ctx;
    stopFunc = cancel;
  }
  void stop() const { stopFunc(); }

  std::string id;
  std::shared_ptr<WsConnection> conn;
  std::mutex mtx;  // held while writing to conn
  Context stopCtx; // the client's own stop signal, not tied to the application context
  CancelFunc stopFunc;
  Logger logger; // the manager's logger with "clientId"
  Chan<SocketMessageData> msg;
};

// The hand-over point between a disconnected client's waiter and a connection that rejoins.
// An answer reaches the waiter only while it still waits; afterwards every offer is refused.
struct SocketClientManager::Rejoiner {
  explicit Rejoiner(std::string clientId) : id(std::move(clientId)) {}

  // Hands the waiter an answer without waiting; true when the waiter took it.
  bool Offer(bool rejoined) {
    {
      std::lock_guard lk(mu);
      if (!waiting) return false;
      waiting = false;
      answer = rejoined;
    }
    cv.notify_all();
    return true;
  }

  // Waits up to window for an answer; nullopt when none came. Ends the hand-over point.
  std::optional<bool> Wait(std::chrono::milliseconds window) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, window, [&] { return answer.has_value(); });
    waiting = false;
    return answer;
  }

  const std::string id;
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = true;        // guarded by mu
  std::optional<bool> answer; // guarded by mu
};

SocketClientManager::SocketClientManager(
    std::shared_ptr<Distributor<SocketClientEventMessage>> distrib, bool allowRejoin, Logger logger,
    bool ignoreDebug, std::chrono::milliseconds rejoinWindow,
    std::chrono::milliseconds closeDeadline)
    : logger_(std::move(logger)), distrib_(std::move(distrib)), allowRejoin_(allowRejoin),
      ignoreDebug_(ignoreDebug), rejoinWindow_(rejoinWindow), closeDeadline_(closeDeadline) {}

SocketClientManager::~SocketClientManager() {
  Reset();
  handlerWG_.Wait();
  std::vector<Waiter> rest;
  {
    std::unique_lock lk(clientMtx_);
    rest.swap(waiters_);
  }
  for (auto& w : rest)
    w.thread.join();
}

void SocketClientManager::publish(const std::string& clientId, SocketClientEvent event) const {
  distrib_->Distribute(SocketClientEventMessage{clientId, event});
}

void SocketClientManager::HandleClient(const std::string& clientId,
                                       std::shared_ptr<WsConnection> conn) {
  handlerWG_.Add();
  struct Done {
    WaitGroup& wg;
    ~Done() { wg.Done(); }
  } done{handlerWG_};

  if (clientId.empty()) {
    conn->Close();
    if (!ignoreDebug_)
      logger_.Debug("socket connect failed, no client id", {{"source", conn->RemoteAddress()}});
    return;
  }

  auto client = std::make_shared<Client>(clientId, conn, logger_.With({{"clientId", clientId}}));
  bool rejoin = false;
  bool refused = false;
  size_t clients = 0;
  {
    std::unique_lock lk(clientMtx_);
    if (resetDone_) {
      refused = true;
    } else {
      if (auto it = recentClients_.find(clientId); it != recentClients_.end())
        rejoin = it->second->Offer(true);
      activeClients_.push_back(client);
      clientWG_.Add();
      clients = activeClients_.size();
    }
  }
  if (refused) {
    // The server is stopping: nobody would stop this client any more.
    client->logger.Debug("socket connect refused, stopping");
    if (auto err = conn->WriteClose(kSocketCloseGoingAway, kCloseReason, closeDeadline_))
      client->logger.Debug("write control failed", {{"error", err}});
    conn->Close();
    return;
  }

  if (!ignoreDebug_)
    logger_.Debug("new client registered",
                  {{"clients", clients}, {"id", clientId}, {"rejoin", rejoin}});
  publish(clientId, SocketClientEvent::Registered);

  auto [writerDone, markWriterDone] = WithCancel(Context::Background());
  std::thread writer([this, client, markWriterDone = markWriterDone] {
    runWriter(*client);
    markWriterDone();
  });
  std::thread reader([client] { runReader(*client); });
  // The writer ends only after the client's stop signal. A writer stuck in a message write never
  // reaches its close frame: close the connection under it so that the write fails.
  client->stopCtx.Wait();
  if (!writerDone.WaitFor(closeDeadline_ + kStuckWriterMargin)) conn->Close();
  writer.join();
  reader.join();
  clientWG_.Done();

  std::unique_lock lk(clientMtx_);
  if (allowRejoin_) {
    auto rejoiner = std::make_shared<Rejoiner>(clientId);
    recentClients_[clientId] = rejoiner;
    startWaiter(rejoiner);
  } else {
    publish(clientId, SocketClientEvent::Gone);
  }
  activeClients_.erase(std::remove(activeClients_.begin(), activeClients_.end(), client),
                       activeClients_.end());
  client->msg.Close();
}

void SocketClientManager::startWaiter(const std::shared_ptr<Rejoiner>& rejoiner) {
  // Join the waiters that have finished, so that a long run does not collect threads. A finished
  // waiter no longer needs clientMtx_, so joining it here cannot deadlock.
  auto finished = std::stable_partition(waiters_.begin(), waiters_.end(),
                                        [](const Waiter& w) { return !w.finished->load(); });
  for (auto it = finished; it != waiters_.end(); ++it)
    it->thread.join();
  waiters_.erase(finished, waiters_.end());

  auto flag = std::make_shared<std::atomic<bool>>(false);
  waiters_.push_back(Waiter{std::thread([this, rejoiner, flag] {
                              waitForRejoin(rejoiner);
                              flag->store(true);
                            }),
                            flag});
}

void SocketClientManager::waitForRejoin(const std::shared_ptr<Rejoiner>& rejoiner) {
  auto answer = rejoiner->Wait(rejoinWindow_);
  if (!answer.value_or(false)) publish(rejoiner->id, SocketClientEvent::Gone);
  std::unique_lock lk(clientMtx_);
  // Only this waiter's own entry: a later disconnection may have put a new one there.
  if (auto it = recentClients_.find(rejoiner->id);
      it != recentClients_.end() && it->second == rejoiner)
    recentClients_.erase(it);
}

void SocketClientManager::runReader(Client& c) {
  // The client is not expected to send anything: one message (or the end) ends the reader.
  auto got = c.conn->Read();
  if (!got) {
    c.stop();
    c.logger.Debug("read failure", {{"error", got.error()}});
  }
  c.logger.Debug("reader stopped");
}

void SocketClientManager::runWriter(Client& c) const {
  for (;;) {
    SocketMessageData m;
    if (c.msg.Recv(c.stopCtx, m) != RecvStatus::Value) break;
    // A stop wins over messages still queued.
    if (c.stopCtx.Done()) break;
    std::string frame = encodeFrame(m);
    Error err;
    {
      std::lock_guard lk(c.mtx);
      err = c.conn->WriteText(frame);
    }
    if (err) {
      c.stop();
      c.logger.Debug("write message failed", {{"error", err}});
    }
  }
  Error err;
  {
    std::lock_guard lk(c.mtx);
    err = c.conn->WriteClose(kSocketCloseGoingAway, kCloseReason, closeDeadline_);
  }
  if (err) c.logger.Debug("write control failed", {{"error", err}});
  c.conn->Close();
  c.logger.Debug("writer stopped");
}

void SocketClientManager::ProcessSocketMessages(Chan<SocketMessage> queue) {
  if (!ignoreDebug_) logger_.Debug("start processing socket messages");
  while (auto m = queue.Recv()) {
    std::shared_lock lk(clientMtx_);
    if (!ignoreDebug_)
      logger_.Debug("received socket message",
                    {{"clientId", m->ClientId}, {"type", m->Message.MsgType}});
    bool sent = false;
    for (const auto& c : activeClients_) {
      if (m->ClientId.empty() || m->ClientId == c->id) {
        // Only while there is room: this thread never waits for a client.
        if (c->msg.TrySend(m->Message))
          sent = true;
        else
          c->logger.Warn("unable to send message due to channel capacity");
        if (!m->ClientId.empty()) break;
      }
      if (!ignoreDebug_)
        logger_.Debug("handled socket message", {{"clientId", m->ClientId}, {"sent", sent}});
    }
  }
  if (!ignoreDebug_) logger_.Debug("end processing socket messages");
}

void SocketClientManager::Reset() {
  std::vector<Waiter> waiters;
  {
    std::unique_lock lk(clientMtx_);
    allowRejoin_ = false;
    resetDone_ = true;
    if (!ignoreDebug_) logger_.Debug("resetting", {{"clients", activeClients_.size()}});
    for (const auto& c : activeClients_)
      c->stop();
    for (const auto& [id, rejoiner] : recentClients_)
      rejoiner->Offer(false);
    recentClients_.clear();
    // Handlers give up their count before they ask for clientMtx_ again, so this wait ends.
    clientWG_.Wait();
    activeClients_.clear();
    waiters.swap(waiters_);
  }
  // Waiters that were answered false publish event 1 and then need clientMtx_ once more.
  for (auto& w : waiters)
    w.thread.join();
}

} // namespace agent::web
