#pragma once
// One running command: its cancellation, header, command line and subscribers. The command table
// and the command's workers share one CmdState, so a subscriber added or removed through the
// table is seen by the workers.
//
// Thread-safety: the fields other than the subscriber table are set before the command is put
// in the table and only read afterwards; the subscriber table is guarded by subMtx. Lock order:
// the command manager's lock before subMtx, never the other way round.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "command/command_records.hpp"
#include "core/context.hpp"
#include "core/global_channels.hpp"
#include "core/logger.hpp"

namespace agent {

class SessionTracker;

// Called once with a notifying command's collected output and the run's error.
using CmdResultHandler = std::function<void(const std::string& output, const Error& err)>;

// Consecutive refused deliveries after which a subscriber is dropped: one more than this.
inline constexpr uint32_t kMaxSubscriberFailures = 10;

struct CmdState {
  Context ctx;       // fresh for the command, not derived from the application's context
  CancelFunc cancel; // the only way the manager stops a command
  bool runToComplete = false;
  CommandHeader header;
  std::string id;
  std::vector<std::string> args;  // the command line of a command that runs one program
  std::string configName;         // type name of the configuration record, for the log
  std::string endpointId;         // the endpoint a command with an endpoint uses; else empty
  CmdResultHandler resultHandler; // may be empty
  std::shared_ptr<SessionTracker> tracker; // a network test's; else null

  // Adds a client with a failure count of 0 (an existing entry restarts at 0).
  void AddSubscriber(const std::string& clientId);
  // Removes a client; true when the subscriber table is empty afterwards.
  bool RemoveSubscriber(const std::string& clientId);
  bool HasSubscribers() const;
  std::vector<std::string> SubscriberIds() const;
  // The failure count of a client; 0 for one that is not subscribed.
  uint32_t FailureCount(const std::string& clientId) const;

  // Queues one message of msgType with {"val": line} for every subscriber. A refusal of the
  // socket queue adds one to the subscriber's failure count, an acceptance resets it to 0; a
  // subscriber whose count passes kMaxSubscriberFailures is removed.
  void BroadcastLine(const std::string& msgType, const std::string& line, GlobalChannels& channels,
                     const Logger& log);

  // The {"args": [...]} log form of the command line.
  std::string ArgsJson() const;

private:
  mutable std::mutex subMtx_;
  std::map<std::string, uint32_t> subscribers_; // client id to consecutive failures; subMtx_
};

// A new command record (newCmdState): fresh cancellation, a new 10-letter identifier, the given
// type and configuration, an empty limit, no arguments, no subscribers and no result handler.
std::shared_ptr<CmdState> NewCmdState(const CmdType& type, Json config, std::string configName);

// The "cmd" state message for a command: to clientId, or to every client when it is empty.
SocketMessage CommandStateMessage(const CmdState& cmd, const CmdExecState& state,
                                  std::vector<std::string> subscribers,
                                  const std::string& clientId);

} // namespace agent
