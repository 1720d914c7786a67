/*
 * Builds iperf3 command lines and reads the client's JSON report back into L4ResultData. Report
 * parsing relies on lenient accessors (intAt, numAt, member, firstStream) that yield 0 or an empty
 * JSON value instead of failing. A report missing fields therefore still parses and gives zero
 * figures; only text that is not JSON is an error. Both report parsers prefer the first stream's
 * figures when its bits_per_second is nonzero and otherwise use the summary, then derive Mbps and
 * the bandwidth percent through CalcMbpsAndBandwidthPercent.
 */
#include "measure/iperf3_tool.hpp"

#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "core/utils.hpp"
#include "measure/measure_utils.hpp"

namespace agent::measure {
namespace {

using Json = nlohmann::ordered_json;

// A whole number; 0 when missing, not a number, or out of the range of int64_t.
int64_t intAt(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  // Casting an unsigned value above INT64_MAX would wrap it to a negative number, so such values
  // read as 0.
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
  }
  if (!it->is_number_float()) return it->get<int64_t>();
  // -2^63 is exact as a double; 2^63 is the first value beyond the range.
  const double d = it->get<double>();
  // Converting an out-of-range double to int64_t is undefined behaviour, so such values read as 0;
  // the cast truncates toward zero, for example 12.9 gives 12.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return 0;
  return static_cast<int64_t>(d);
}

double numAt(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  return it->get<double>();
}

const Json& member(const Json& obj, const char* key) {
  // The static null value lets lookups be chained on missing keys, as in member(member(x, "end"),
  // "sum"), and it returns a reference that stays valid.
  static const Json empty;
  if (!obj.is_object()) return empty;
  auto it = obj.find(key);
  return it == obj.end() ? empty : *it;
}

// The first element of end.streams when there is one.
const Json& firstStream(const Json& end) {
  static const Json empty;
  const Json& streams = member(end, "streams");
  if (!streams.is_array() || streams.empty()) return empty;
  return streams.front();
}

Result<Json> parseReport(std::string_view report) {
  auto parsed = ParseJson(report);
  if (!parsed) return Error::Wrap("failed to parse json from result: ", parsed.error());
  return parsed;
}

} // namespace

const Error& ErrEndpointDownOrBusy() {
  static const Error err = Join(ErrCommandFailure(), Error::New("endpoint down or busy"));
  return err;
}

std::vector<std::string> Iperf3ClientArgs(const Iperf3ClientTest& t) {
  std::vector<std::string> args = {"iperf3", "-c", t.Address, "-p", std::to_string(t.Port)};
  if (!t.BindIP.empty()) args.insert(args.end(), {"-B", t.BindIP});
  args.insert(args.end(), {"-Z", "-t", std::to_string(t.Seconds)});
  // The rate is converted to kbit/s by multiplying by 1024, so 50 gives "-b 51200K"; for UDP, a
  // rate of 0 still emits "-b 0K".
  if (t.UDP || t.RateMb > 0) args.insert(args.end(), {"-b", std::to_string(t.RateMb * 1024) + "K"});
  // -J is left off when the result is ignored, so iperf3 produces no JSON report to parse.
  if (!t.Ignore) args.push_back("-J");
  if (t.UDP) args.push_back("-u");
  if (t.Receiver) args.push_back("-R");
  // A DSCP text that does not read as a number from 0 to 63 drops the option instead of failing.
  if (auto dscp = ReadDecimalInRange(t.DSCP, 0, 63))
    args.insert(args.end(), {"--dscp", std::to_string(*dscp)});
  args.insert(args.end(), {"--connect-timeout", std::to_string(t.ConnectTimeoutMs)});
  return args;
}

std::vector<std::string> Iperf3VersionArgs() { return {"iperf3", "-v"}; }

std::vector<std::string> Iperf3ServerArgs(int64_t port, const std::string& pidFile,
                                          const std::string& bindAddress) {
  // -D detaches the server and -I writes its pid to pidFile.
  std::vector<std::string> args = {"iperf3", "-s", "-p", std::to_string(port), "-D", "-I", pidFile};
  if (!bindAddress.empty()) args.insert(args.end(), {"-B", bindAddress});
  return args;
}

std::vector<std::string> Iperf3OneShotServerArgs(int64_t port, const std::string& pidFile) {
  // -1 makes the server exit after serving one test.
  return {"iperf3", "-s", "-1", "-p", std::to_string(port), "-D", "-I", pidFile};
}

void CalcMbpsAndBandwidthPercent(double bps, int64_t rateMb, L4ResultData& out) {
  // A zero or negative rate gives zero figures without dividing.
  if (bps <= 0) {
    out.Mbps = 0;
    out.BdwPct = 0;
    return;
  }
  out.Mbps = RoundFloat(2, bps / 1000000.0);
  if (rateMb > 0) {
    // The percent is computed from the already rounded Mbps: 45,678,900 bps gives 45.68 Mbps,
    // which against a 50 Mbit/s request gives 91.36; 52 Mbps against 50 is capped to 100.
    out.BdwPct = RoundFloat(2, 100.0 * out.Mbps / static_cast<double>(rateMb));
    if (out.BdwPct > 100) out.BdwPct = 100;
  } else {
    out.BdwPct = 100;
  }
}

Result<L4ResultData> ParseTcpReport(std::string_view report, int64_t rateMb) {
  auto parsed = parseReport(report);
  if (!parsed) return parsed.error();
  const Json& end = member(*parsed, "end");
  const Json& sum = member(end, "sum_sent");
  int64_t bytes = intAt(sum, "bytes");
  double bps = numAt(sum, "bits_per_second");
  const Json& sender = member(firstStream(end), "sender");
  // The sender figures replace the sum_sent values only when their rate is nonzero; a missing or
  // empty streams array leaves the summary values in place.
  if (numAt(sender, "bits_per_second") != 0) {
    bytes = intAt(sender, "bytes");
    bps = numAt(sender, "bits_per_second");
  }
  L4ResultData d;
  d.Bytes = bytes;
  d.Bps = RoundFloat(1, bps);
  CalcMbpsAndBandwidthPercent(bps, rateMb, d);
  return d;
}

Result<L4ResultData> ParseUdpReport(std::string_view report, int64_t rateMb) {
  auto parsed = parseReport(report);
  if (!parsed) return parsed.error();
  const Json& end = member(*parsed, "end");
  const Json* src = &member(end, "sum");
  const Json& udp = member(firstStream(end), "udp");
  // Bytes, jitter and loss are all read from the same source as the rate, so the figures never mix
  // the stream and the summary.
  if (numAt(udp, "bits_per_second") != 0) src = &udp;
  const double bps = numAt(*src, "bits_per_second");
  L4ResultData d;
  d.Bytes = intAt(*src, "bytes");
  d.Bps = RoundFloat(1, bps);
  d.JitterMs = RoundFloat(2, numAt(*src, "jitter_ms"));
  d.LostPct = RoundFloat(2, numAt(*src, "lost_percent"));
  CalcMbpsAndBandwidthPercent(bps, rateMb, d);
  return d;
}

std::string Iperf3ReportError(std::string_view report) {
  auto parsed = ParseJson(report);
  // Text that is not JSON, such as plain iperf3 error output, yields an empty string rather than
  // an error.
  if (!parsed || !parsed->is_object()) return "";
  auto it = parsed->find("error");
  if (it == parsed->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string Iperf3ErrorText(std::string_view output, const Error& procErr, const Logger& log) {
  if (!output.empty()) {
    log.Debug("error text", {{"value", output}});
    // The control-message failure is matched by substring, so it is recognised in plain text as
    // well as inside a JSON report's error.
    if (output.find("unable to send control message") != std::string_view::npos)
      return ErrEndpointDownOrBusy().Text();
    std::string reportErr = Iperf3ReportError(output);
    if (!reportErr.empty()) return reportErr;
  }
  // Empty output, or output with neither signal, falls back to the process error's text.
  return procErr.Text();
}

} // namespace agent::measure
