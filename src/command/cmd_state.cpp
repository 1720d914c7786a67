/*
 * Holds a running command's subscribers and messages. Each subscriber maps to its count of
 * consecutive delivery refusals, guarded by subMtx_. BroadcastLine sends one output line to every
 * subscriber and drops those refused too often. NewCmdState builds a command with its own
 * cancellable context and a random id, and CommandStateMessage wraps its header, id, state and
 * subscriber list as a "cmd" socket message.
 */
#include "command/cmd_state.hpp"

#include "core/json_writer.hpp"
#include "core/utils.hpp"

namespace agent {

namespace {
constexpr size_t kCommandIdLength = 10;

SocketMessage socketMessage(const std::string& clientId, const std::string& msgType, Json data) {
  SocketMessage msg;
  msg.ClientId = clientId;
  msg.Message.MsgType = msgType;
  msg.Message.Data = std::move(data);
  // The timestamp is taken when the message is built, in Unix milliseconds.
  msg.Message.Ts = UnixMilliSecondAndTime().UnixMilli;
  return msg;
}
} // namespace

void CmdState::AddSubscriber(const std::string& clientId) {
  std::lock_guard lk(subMtx_);
  // Re-adding a client that is already subscribed resets its failure count to zero.
  subscribers_[clientId] = 0;
}

bool CmdState::RemoveSubscriber(const std::string& clientId) {
  std::lock_guard lk(subMtx_);
  subscribers_.erase(clientId);
  // Returns true once no subscriber is left, including when the client was not subscribed and the
  // set was already empty.
  return subscribers_.empty();
}

bool CmdState::HasSubscribers() const {
  std::lock_guard lk(subMtx_);
  return !subscribers_.empty();
}

std::vector<std::string> CmdState::SubscriberIds() const {
  std::lock_guard lk(subMtx_);
  std::vector<std::string> ids;
  for (const auto& [clientId, failures] : subscribers_)
    ids.push_back(clientId);
  return ids;
}

uint32_t CmdState::FailureCount(const std::string& clientId) const {
  std::lock_guard lk(subMtx_);
  auto it = subscribers_.find(clientId);
  // A client that is not subscribed reads as zero failures.
  return it == subscribers_.end() ? 0 : it->second;
}

void CmdState::BroadcastLine(const std::string& msgType, const std::string& line,
                             GlobalChannels& channels, const Logger& log) {
  // The lock is held across every queue call, so subscribers cannot be added or removed
  // mid-broadcast.
  std::lock_guard lk(subMtx_);
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    Error err = channels.QueueSocketMessage(socketMessage(it->first, msgType, {{"val", line}}));
    it->second = err ? it->second + 1 : 0;
    // Only consecutive refusals count: a delivery that was accepted keeps the subscriber.
    if (it->second > kMaxSubscriberFailures) {
      log.Warn("removing subscriber due to error count",
               {{"clientId", it->first}, {"id", id}, LogField::Json("args", ArgsJson())});
      // erase returns the following element, so the loop goes on without a stale iterator.
      it = subscribers_.erase(it);
    } else {
      ++it;
    }
  }
}

std::string CmdState::ArgsJson() const {
  Json list = Json::array();
  for (const auto& a : args)
    list.push_back(a);
  return EncodeJson(list);
}

std::shared_ptr<CmdState> NewCmdState(const CmdType& type, Json config, std::string configName) {
  auto cmd = std::make_shared<CmdState>();
  std::tie(cmd->ctx, cmd->cancel) = WithCancel(Context::Background());
  cmd->header.Type = type;
  cmd->header.Config = std::move(config);
  // The random id is not checked against ids already in use.
  cmd->id = RandomString(kCommandIdLength);
  cmd->configName = std::move(configName);
  return cmd;
}

SocketMessage CommandStateMessage(const CmdState& cmd, const CmdExecState& state,
                                  std::vector<std::string> subscribers,
                                  const std::string& clientId) {
  CommandState cs;
  cs.State = state;
  cs.Start.Id = cmd.id;
  cs.Header = cmd.header;
  // clientId is the recipient only; subscribers is the list carried in the payload.
  cs.Subscribers = std::move(subscribers);
  return socketMessage(clientId, "cmd", ToJson(cs));
}

} // namespace agent
