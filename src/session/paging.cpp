/*
 * Parses query text into 32-bit integers and booleans, and turns the offset and limit query values
 * into a page, keeping the LimitAndOffset defaults for any value that fails to parse or falls out
 * of range.
 */
#include "session/paging.hpp"

#include <array>
#include <charconv>

namespace agent {

std::optional<int32_t> ParseInt32(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // from_chars accepts a leading "-" only, so the sign is applied here.
  int64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The magnitude < 0 test rejects a second sign, as in "+-5" or "--5", which from_chars would
  // otherwise read as a negative number.
  if (ec != std::errc() || end != digits.data() + digits.size() || magnitude < 0)
    return std::nullopt;
  // Parsing into 64 bits lets "-2147483648" pass: its magnitude 2147483648 is above INT32_MAX, but
  // the negated value fits.
  const int64_t value = negative ? -magnitude : magnitude;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::optional<bool> ParseBool(std::string_view text) {
  static constexpr std::array<std::string_view, 6> trueWords = {"1",    "t",    "T",
                                                                "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> falseWords = {"0",     "f",     "F",
                                                                 "FALSE", "false", "False"};
  for (auto w : trueWords)
    if (text == w) return true;
  for (auto w : falseWords)
    if (text == w) return false;
  return std::nullopt;
}

LimitAndOffset GetLimitAndOffset(std::string_view offset, std::string_view limit) {
  LimitAndOffset page;
  if (auto o = ParseInt32(offset); o && *o >= 0) page.Offset = *o;
  if (auto l = ParseInt32(limit); l && *l >= 1) page.Limit = *l;
  return page;
}

} // namespace agent
