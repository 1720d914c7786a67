#pragma once
// Reading the paging and flag values of list queries.
#include <cstdint>
#include <optional>
#include <string_view>

namespace agent {

// A page of a list: at most Limit rows after skipping Offset.
struct LimitAndOffset {
  int64_t Limit = 10;
  int64_t Offset = 0;
};

// A signed 32-bit decimal integer with an optional sign and nothing else; none when the text is
// not one or lies out of range.
std::optional<int32_t> ParseInt32(std::string_view text);

// The boolean words "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false",
// "False"; none for any other text.
std::optional<bool> ParseBool(std::string_view text);

// The page asked for by the query values offset and limit (empty when absent): an offset that
// does not parse or is negative becomes 0, a limit that does not parse or is below 1 becomes 10.
// The limit has no upper bound.
LimitAndOffset GetLimitAndOffset(std::string_view offset, std::string_view limit);

} // namespace agent
