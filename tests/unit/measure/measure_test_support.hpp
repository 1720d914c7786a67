#pragma once
// Helpers of the measurement tests: captured outputs, free loopback ports and iperf3 servers.
#include <string>

namespace agent::measure {

// The content of a captured output under tests/fakes/measure.
std::string ReadFixture(const std::string& name);

} // namespace agent::measure
