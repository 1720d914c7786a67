#pragma once
// The two ways a command runs one external program: the broadcasting worker streams every output
// line to the command's subscribers as it is printed; the notifying worker runs the program to
// its end and hands the collected output to the command's result handler.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "command/cmd_state.hpp"
#include "core/global_channels.hpp"
#include "core/logger.hpp"
#include "core/process.hpp"

namespace agent {

// The unit name that marks the Wi-Fi log lines of interest.
inline constexpr char kWifiLogUnitName[] = "orvl-torka-unit";
// Room for output lines between the program and the broadcasting worker.
inline constexpr size_t kOutputQueueCapacity = 50;

// Ends a command and tells every client (the command manager).
class CommandCompleter {
public:
  virtual ~CommandCompleter() = default;
  virtual Error completeAndRemoveCommand(const std::string& id, const CmdExecState& state,
                                         bool ignoreNotFound) = 0;
};

// The streaming message type of a command type: "pingd", "wlogd" or "generic".
std::string StreamMessageType(const CmdType& type);

// The Wi-Fi log line to send, or nothing: a line must hold the unit name and the interface
// prefix, neither at its very start; the text from the unit name up to the end of the prefix is
// cut out.
std::optional<std::string> ShortenWifiLogLine(std::string_view line, std::string_view prefix);

// What the workers use of their manager.
struct WorkerEnv {
  CommandCompleter& completer;
  ProcessRunner& runner;
  GlobalChannels& channels;
  std::string wifiLogPrefix; // the Wi-Fi link interface followed by ":"
  Logger log;
};

// Runs the command's program and sends each non-empty output line to every subscriber; cancels
// the command when no subscriber is left; ends it as "completed" once the program has ended and
// every line is handled. Blocks for the life of the program.
void runBroadcastingCommand(const std::shared_ptr<CmdState>& cmd, const WorkerEnv& env);

// Runs the command's program to its end, calls the result handler with the output and the
// error, then ends the command as "completed". Blocks for the life of the program.
void runNotifyingCommand(const std::shared_ptr<CmdState>& cmd, const WorkerEnv& env);

} // namespace agent
