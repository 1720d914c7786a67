/*
 * Exposes the version and timestamp compiled in as macros, each built once as a static string. It
 * also turns the timestamp into a time point that is cached on the first call, so every later call
 * gives the same value.
 */
#include "core/build_info.hpp"

#include <charconv>
#include <cstdint>

namespace agent {

const std::string& BuildVersion() {
  static const std::string v = AGENT_BUILD_VERSION;
  return v;
}

const std::string& BuildTs() {
  static const std::string v = AGENT_BUILD_TS;
  return v;
}

std::chrono::system_clock::time_point BuildTimeFrom(const std::string& ts,
                                                    std::chrono::system_clock::time_point start) {
  if (ts.empty()) return start;
  int64_t secs = 0;
  const char* b = ts.data();
  const char* e = b + ts.size();
  // For "+42" the '+' is skipped and 42 is parsed; "+" alone leaves b == e, which is rejected
  // below.
  if (*b == '+') b++; // a leading sign is part of a decimal integer's text
  auto r = std::from_chars(b, e, secs);
  // Trailing text also fails: parsing "12x" stops at 'x', so ptr != e and the result is min().
  if (r.ec != std::errc() || r.ptr != e || b == e)
    return std::chrono::system_clock::time_point::min();
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
}

std::chrono::system_clock::time_point BuildTime() {
  // start is read only on the first call, so an empty BuildTs gives the time of that first call.
  static const auto t = BuildTimeFrom(BuildTs(), std::chrono::system_clock::now());
  return t;
}

} // namespace agent
