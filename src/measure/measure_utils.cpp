/*
 * Implements the runners' shared helpers for logging argument lists, reading bounded decimals and
 * checking addresses.
 */
#include "measure/measure_utils.hpp"

#include <cctype>
#include <charconv>

namespace agent::measure {

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

std::optional<int64_t> ReadDecimalInRange(std::string_view text, int64_t lo, int64_t hi) {
  // from_chars refuses a leading plus, so it is dropped. "+-5" keeps its plus and fails.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Example: "12a" stops short of the end and gives nullopt.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

Error CheckTargetAddress(std::string_view address) {
  if (address.empty() || address.front() == '-') return Error::New("invalid endpoint address");
  return Error();
}

Error CheckUrlHost(std::string_view address) {
  if (Error err = CheckTargetAddress(address)) return err;
  // Example: "a_b" fails on the underscore.
  for (char c : address) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '.' && c != '-') return Error::New("invalid endpoint address");
  }
  return Error();
}

} // namespace agent::measure
