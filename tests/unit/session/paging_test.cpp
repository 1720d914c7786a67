// Paging and boolean words of the list queries.
#include "session/paging.hpp"

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(PagingTest, LimitAndOffsetCorrections) {
  struct Case {
    const char* offset;
    const char* limit;
    int64_t wantOffset, wantLimit;
  };
  // Only plain decimal text with an optional leading '+' that fits in 2147483647 is accepted.
  // Empty strings, signs on negatives, "--1", spaces, letters, fractions and larger values fall
  // back to offset 0 and limit 10. A limit of 0 or -1 also becomes 10, while "-0" as an offset
  // gives 0.
  for (const auto& c : std::vector<Case>{{"", "", 0, 10},
                                         {"-5", "0", 0, 10},
                                         {"3", "7", 3, 7},
                                         {"+3", "+7", 3, 7},
                                         {"abc", "1x", 0, 10},
                                         {" 3", "7 ", 0, 10},
                                         {"2147483647", "2147483647", 2147483647, 2147483647},
                                         {"2147483648", "99999999999", 0, 10},
                                         {"-0", "-1", 0, 10},
                                         {"--1", "1.5", 0, 10}}) {
    SCOPED_TRACE(std::string(c.offset) + " / " + c.limit);
    LimitAndOffset p = GetLimitAndOffset(c.offset, c.limit);
    EXPECT_EQ(p.Offset, c.wantOffset);
    EXPECT_EQ(p.Limit, c.wantLimit);
  }
}

TEST(PagingTest, BooleanWords) {
  // ParseBool accepts exactly these spellings. Mixed case such as "tRUE", leading spaces, "yes",
  // "on" or "2" give nullopt rather than false.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_EQ(ParseBool(t), std::optional<bool>(true)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_EQ(ParseBool(f), std::optional<bool>(false)) << f;
  for (const char* x : {"", "yes", "tRUE", "2", " true", "on"})
    EXPECT_EQ(ParseBool(x), std::nullopt) << x;
}

} // namespace
} // namespace agent
