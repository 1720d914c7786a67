#pragma once
// What the agent passes to iperf3 and what it reads back: the client, version and server
// command lines, and the client's JSON report (figures, error reports and rate figures).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/logger.hpp"
#include "core/result.hpp"
#include "model/measurements.hpp"

namespace agent::measure {

// One client test as iperf3 is asked to run it.
struct Iperf3ClientTest {
  std::string Address;
  std::string BindIP; // "-B" when not empty
  int64_t Port = 0;
  bool UDP = false;
  int64_t Seconds = 0;
  int64_t RateMb = 0;    // Mbit/s; always applied for UDP, for TCP only above 0
  std::string DSCP;      // applied when it reads as 0..63
  bool Receiver = false; // "-R": the server sends
  bool Ignore = false;   // no JSON report wanted
  int64_t ConnectTimeoutMs = 0;
};

// "iperf3 -c <address> -p <port> [-B ip] -Z -t <sec> [-b <kbit>K] [-J] [-u] [-R] [--dscp n]
// --connect-timeout <ms>", one argument per value.
std::vector<std::string> Iperf3ClientArgs(const Iperf3ClientTest& t);
// "iperf3 -v": the first output line is the version text.
std::vector<std::string> Iperf3VersionArgs();
// A detached server on a port writing its pid file, bound to an address when one is given.
std::vector<std::string> Iperf3ServerArgs(int64_t port, const std::string& pidFile,
                                          const std::string& bindAddress);
// A detached server that serves a single test and exits.
std::vector<std::string> Iperf3OneShotServerArgs(int64_t port, const std::string& pidFile);

// Mbit/s (2 decimals) from bits per second, and the share of the requested rate in percent
// (2 decimals, at most 100; 100 when no rate was requested). Both 0 when bps is 0 or less.
void CalcMbpsAndBandwidthPercent(double bps, int64_t rateMb, L4ResultData& out);

// Figures of a TCP report: end.sum_sent, or the first stream's sender figures when those are
// not zero. Error: "failed to parse json from result: <cause>".
Result<L4ResultData> ParseTcpReport(std::string_view report, int64_t rateMb);
// Figures of a UDP report: end.sum, or the first stream's udp figures when those are not zero.
Result<L4ResultData> ParseUdpReport(std::string_view report, int64_t rateMb);

// The "error" of a JSON report; empty when the text is not a report or holds no error.
std::string Iperf3ReportError(std::string_view report);

// The failure text of a client run from its output and the process error: the "endpoint down
// or busy" command failure when iperf3 could not talk to the server, else the report's "error",
// else the process error's text.
std::string Iperf3ErrorText(std::string_view output, const Error& procErr, const Logger& log);

// The command failure "endpoint down or busy".
const Error& ErrEndpointDownOrBusy();

} // namespace agent::measure
