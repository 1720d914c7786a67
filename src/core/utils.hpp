#pragma once
// Small stateless helpers shared by the services: working directories, time stamps, regular
// expression extraction by group name, rounding, random letters and broadcast messages.
// All functions are safe on any thread.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <re2/re2.h>

#include "core/result.hpp"

namespace agent {

struct SocketMessage;

// Creates parent/child with all missing parents (mode 0777 before the umask) and returns its
// absolute, cleaned path. Errors: "unable to determine child directory '<child>' of '<parent>' "
// or "unable to create directory '<path>' " followed by the cause.
Result<std::string> CreateSubDirectory(const std::string& parent, const std::string& child);

// The current time, once as Unix milliseconds and once as a time point; both from one reading.
struct UnixMilliAndTime {
  int64_t UnixMilli = 0;
  std::chrono::system_clock::time_point Time;
};
UnixMilliAndTime UnixMilliSecondAndTime();

// Compiles one of the system's expressions for matching raw bytes (Latin-1), so that output
// with invalid UTF-8 still matches. Returns nullptr when the pattern does not compile.
std::unique_ptr<RE2> CompileRegex(std::string_view pattern);

// The text of the named group in the first match of re in data. Empty when re is null, nothing
// matches, the name is empty or unknown, or the group took no part in the match.
std::string MatchRegex(const RE2* re, std::string_view data, std::string_view groupName);

// For the first match of re in data: one entry per listed name that is a group of re (empty
// text when the group took no part). No expression or no match gives an empty table.
std::map<std::string, std::string> MatchRegexMultiple(const RE2* re, std::string_view data,
                                                      const std::vector<std::string>& groupNames);

// The value rounded to places decimals, halves away from zero; 0 is returned unchanged.
double RoundFloat(int places, double value);
// Guards against swapped arguments (RoundFloat(3.14159, 2)).
template <std::floating_point P> double RoundFloat(P, double) = delete;

// Reads text as a decimal floating-point number of bitSize (32 or 64) bits, widened to double,
// then rounds it to places decimals. Errors read like
// `strconv.ParseFloat: parsing "x": invalid syntax` (or ": value out of range").
Result<double> RoundParseFloat(std::string_view text, int bitSize, int places);

// n letters drawn uniformly from a-z and A-Z with the system's cryptographic random source.
std::string RandomString(size_t n);

// The compiled expression "[^a-zA-Z0-9]+", matching every run of characters that are not ASCII
// letters or digits.
const RE2& NonAlphanumericRegex();

// A message for every client (empty ClientId) with the type, the data and "ts" set to now in
// Unix milliseconds.
SocketMessage NewGlobalSocketMessage(std::string msgType, nlohmann::ordered_json data);

} // namespace agent
