#pragma once
// Duration text in the form operators read in logs and messages: 1h2m3.5s, 10s, 250ms, 1.5µs, 0s.
#include <chrono>
#include <string>

namespace agent {

std::string FormatDuration(std::chrono::nanoseconds d);

template <class Rep, class Period>
std::string FormatDuration(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

} // namespace agent
