#pragma once
// Small helpers shared by the runners: argument lists as one log line, numbers given as text,
// and the check of an endpoint address before it reaches a command line or a URL.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace agent::measure {

// The argument list joined with single spaces, for the log.
std::string JoinArgs(const std::vector<std::string>& args);

// The text as a whole decimal integer (an optional sign, then digits) when it lies within
// [lo, hi]; nullopt otherwise.
std::optional<int64_t> ReadDecimalInRange(std::string_view text, int64_t lo, int64_t hi);

// Refuses an address that a program would read as an option (leading "-") or that is empty:
// "invalid endpoint address".
Error CheckTargetAddress(std::string_view address);

// Refuses anything but a plain host name or IPv4 address (letters, digits, dots and inner
// hyphens) where it becomes the host of a URL: "invalid endpoint address".
Error CheckUrlHost(std::string_view address);

} // namespace agent::measure
