#pragma once
// The build identity, fixed when the program is built.
#include <chrono>
#include <string>

namespace agent {

// The version text, such as "1.2.2".
const std::string& BuildVersion();
// The build time as decimal Unix seconds, in text; may be empty.
const std::string& BuildTs();

// The build time: BuildTs read as Unix seconds; the start of the process when BuildTs is empty;
// the zero time (time_point::min()) when BuildTs is not a decimal number.
std::chrono::system_clock::time_point BuildTime();
// Computes the build time from a BuildTs text and the start time (exposed for tests).
std::chrono::system_clock::time_point BuildTimeFrom(const std::string& ts,
                                                    std::chrono::system_clock::time_point start);

} // namespace agent
