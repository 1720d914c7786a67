// JSON decoding of the records that arrive in requests and from other programs. The first input
// byte picks the record type, the rest is the JSON text. A record that decodes must encode to
// JSON that decodes back to the same record, both from the JSON value and from the text the
// agent writes (the Go-compatible writer), so nothing a client sends is changed on its way
// through the agent.
//
// With FUZZ_RECORD_SEEDS=<dir> in the environment, the target first writes one seed per record
// type into <dir>: the type byte followed by the JSON of a default record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <tuple>

#include "command/command_records.hpp"
#include "core/json_writer.hpp"
#include "fuzz_support.hpp"
#include "model/endpoint_records.hpp"
#include "model/measurements.hpp"
#include "model/refdata_records.hpp"
#include "model/server_records.hpp"
#include "model/session_records.hpp"
#include "system/system_records.hpp"

namespace {

using namespace agent;

using RecordTypes = std::tuple<
    // shared records
    DbModel, Endpoint, TestingParameters, MetricSource, Metric, MetricSet, LevelPlanInfo,
    LevelPlan, L4TestingEndpoint, KeyValDbEntry, SessionSequence, SessionPlan,
    SessionLocationInfo, SessionLocation, TestLocation, SessionTest, SessionInfo, Session,
    SessionExportInfo, TestParameters, L3ResultData, L3Result, L4ResultData, L4Result,
    WifiLinkData, WifiLinkResult, WifiLinkAggregate, NetAnalysisResult, SessionTestData,
    EndpointCheckResult, DynamicEndpointCheckResult, L4DynamicEndpointConfig,
    L4DynamicEndpointRelease, L4DynamicEndpointReservation, L4DynamicEndpointInstance,
    // command requests
    ExecLimit, PingConfig, WifiLogConfig, WifiScanConfig, NetworkAnalysisConfig,
    NetworkLoadConfig, EndpointCheckConfig, CommandRequest<PingConfig>,
    CommandRequest<WifiLogConfig>, CommandRequest<WifiScanConfig>,
    CommandRequest<NetworkAnalysisConfig>, CommandRequest<NetworkLoadConfig>,
    CommandRequest<EndpointCheckConfig>, CommandHeader, CommandState,
    // system requests and script outputs
    ConfigurableInterfaceCommon, ConfigurableInterface, SystemState, MonitorInfo>;

constexpr size_t kTypes = std::tuple_size_v<RecordTypes>;

template <class R> void roundTrip(std::string_view text) {
  auto decoded = DecodeJson<R>(text);
  if (!decoded.ok()) {
    (void)decoded.error().Text().size();
    return;
  }
  const Json first = ToJson(*decoded);
  R again{};
  if (FromJson(first, again)) std::abort();
  if (ToJson(again) != first) std::abort();
  auto reread = DecodeJson<R>(EncodeJson(first));
  if (!reread.ok() || ToJson(*reread) != first) std::abort();
}

template <size_t I = 0> void dispatch(size_t index, std::string_view text) {
  if constexpr (I < kTypes) {
    if (index == I) return roundTrip<std::tuple_element_t<I, RecordTypes>>(text);
    dispatch<I + 1>(index, text);
  }
}

template <size_t I = 0> void writeSeeds(const std::string& dir) {
  if constexpr (I < kTypes) {
    using R = std::tuple_element_t<I, RecordTypes>;
    std::ofstream f(dir + "/default_" + RecordTraits<R>::Def().Name + "_" + std::to_string(I) +
                        ".json",
                    std::ios::binary);
    f << static_cast<char>(I) << EncodeJson(ToJson(R{}));
    writeSeeds<I + 1>(dir);
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  agent::fuzz::QuietLogs();
  if (const char* dir = std::getenv("FUZZ_RECORD_SEEDS")) writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  dispatch(data[0] % kTypes, agent::fuzz::AsText(data + 1, size - 1));
  return 0;
}
