/*
 * Implements the two command workers and their string helpers. The broadcasting worker starts the
 * program on a second thread that fills a bounded line queue, while the calling thread drains that
 * queue, filters Wi-Fi log lines, sends each line to the subscribers and cancels the command once
 * none is left. The notifying worker makes one blocking, cancellable run and passes its output to
 * the command's result handler. Both finish by calling the completer with kCmdCompleted and
 * ignoreNotFound set, so a command already removed by a cancel is not reported as an error.
 */
#include "command/command_workers.hpp"

#include <thread>

namespace agent {

std::string StreamMessageType(const CmdType& type) {
  if (type == kCmdTypePing) return "pingd";
  if (type == kCmdTypeWifiLog) return "wlogd";
  return "generic";
}

// Both searches cover the whole line, so the result is everything before the unit name joined to
// everything after the prefix; with the unit name written as U and the prefix "wlan0:", the line
// "t0 U[7]: wlan0: up" becomes "t0 " followed by " up".
std::optional<std::string> ShortenWifiLogLine(std::string_view line, std::string_view prefix) {
  const size_t unit = line.find(kWifiLogUnitName);
  const size_t pre = line.find(prefix);
  if (unit == std::string_view::npos || pre == std::string_view::npos || unit == 0 || pre == 0)
    return std::nullopt;
  std::string out(line.substr(0, unit));
  out.append(line.substr(pre + prefix.size()));
  return out;
}

void runBroadcastingCommand(const std::shared_ptr<CmdState>& cmd, const WorkerEnv& env) {
  // The exec thread captures this queue by reference, so the join below has to happen before the
  // queue goes out of scope.
  Chan<std::string> lines(kOutputQueueCapacity);
  // The program runs on its own thread so that it never waits for this loop: lines that find
  // the queue full are dropped by the runner.
  std::thread exec([&] {
    if (Error err = env.runner.ExecWatchableCommand(cmd->ctx, lines, cmd->args))
      env.log.Infof("exec failed {}", err.Text());
    // Closing the queue is what ends the receive loop below, once the remaining lines have been
    // taken.
    lines.Close();
  });

  const std::string msgType = StreamMessageType(cmd->header.Type);
  const bool wifiLog = msgType == "wlogd";
  while (auto line = lines.Recv()) {
    std::optional<std::string> text;
    // Empty lines produce no text; in "wlogd" mode a line without both markers also produces
    // nothing, so it is not sent.
    if (!line->empty()) text = wifiLog ? ShortenWifiLogLine(*line, env.wifiLogPrefix) : *line;
    if (text) cmd->BroadcastLine(msgType, *text, env.channels, env.log);
    // Checked after releasing the subscriber lock: ending the command takes the manager lock.
    if (!cmd->HasSubscribers() && !cmd->ctx.Done()) {
      env.log.Warn("cancelling command due to subscriber count",
                   {{"id", cmd->id}, LogField::Json("args", cmd->ArgsJson())});
      env.completer.completeAndRemoveCommand(cmd->id, kCmdCancelled, false);
    }
  }
  exec.join();
  // ignoreNotFound is true because the cancel above may already have removed the command from the
  // manager.
  env.completer.completeAndRemoveCommand(cmd->id, kCmdCompleted, true);
}

void runNotifyingCommand(const std::shared_ptr<CmdState>& cmd, const WorkerEnv& env) {
  CommandOutput out = env.runner.ExecCancellableCommand(cmd->ctx, cmd->args);
  if (cmd->resultHandler) {
    env.log.Debug("handling command result",
                  {{"id", cmd->id}, LogField::Json("args", cmd->ArgsJson())});
    // The handler runs on this worker's thread and gets the output even when the run failed; the
    // command is completed only after it returns.
    cmd->resultHandler(out.output, out.err);
  } else if (out.err) {
    env.log.Error("exec failed with no result handler",
                  {{"error", out.err}, LogField::Json("args", cmd->ArgsJson())});
  }
  env.completer.completeAndRemoveCommand(cmd->id, kCmdCompleted, true);
}

} // namespace agent
