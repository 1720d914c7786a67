#pragma once
// The built-in catalogue of metric sources and the run-time estimate of a parameter set.
#include <cstdint>
#include <optional>
#include <vector>

#include "model/measurements.hpp"
#include "model/refdata_records.hpp"

namespace agent {

// The 12 metric sources, in their fixed order.
const std::vector<MetricSource>& MetricSources();

// The catalogue entry of that name, if any.
std::optional<MetricSource> FindMetricSource(const std::string& name);

// Estimated seconds a run with these parameters takes. The throughput part counts only when both
// TCP and UDP run: ceil(((tcp + udp) * 1000 + intervalBufferMs) / 1000). Sequential latency adds
// to it; otherwise the longest of latency, that figure, tcp and udp.
int64_t EstimateDurationSec(const TestParameters& p, int64_t intervalBufferMs);

} // namespace agent
