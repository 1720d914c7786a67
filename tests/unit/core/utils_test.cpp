/*
 * Table-driven unit tests for the shared helpers: directory creation, clock stamps, RE2 compiling
 * and named-group matching, float rounding and parsing, random letters and global socket messages.
 * Each test lists its inputs with the expected result or exact error text and compares the
 * helper's output against them. The CreateSubDirectory cases make real directories under a TempDir
 * and check them on disk with stat.
 */
#include "core/utils.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/socket_message.hpp"
#include "support/test_support.hpp"

namespace agent {
namespace {

// Checks for a directory through stat(2); a path that is missing or cannot be stat'ed counts as
// not a directory.
bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Each case gives the absolute path expected once extra slashes, "." and ".." are resolved. For
// example, parent tmp + "//p/." with child "a/../b/" gives tmp/p/b, and an empty child returns the
// parent itself.
TEST(UtilsTest, CreateSubDirectoryMakesCleanAbsolutePaths) {
  test::TempDir tmp;
  struct Case {
    std::string parent, child, want;
  };
  const std::vector<Case> cases = {
      {tmp.path(), "db", tmp.Join("db")},
      {tmp.path() + "/", "x/y/z", tmp.Join("x/y/z")},
      {tmp.path() + "//p/.", "a/../b/", tmp.Join("p/b")},
      {tmp.path(), "", tmp.path()},
      // A relative parent is taken from the working directory.
      {std::filesystem::relative(tmp.path()).string(), "rel", tmp.Join("rel")},
  };
  for (const auto& c : cases) {
    auto got = CreateSubDirectory(c.parent, c.child);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    EXPECT_TRUE(isDir(*got)) << *got;
    // A second call finds the directory in place.
    auto again = CreateSubDirectory(c.parent, c.child);
    ASSERT_TRUE(again.ok()) << again.error().Text();
    EXPECT_EQ(*again, c.want);
  }
}

// A regular file used as the parent makes mkdir fail. The expected text names the full directory
// that was asked for, then the component whose mkdir failed, so with an empty child both paths are
// the file itself.
TEST(UtilsTest, CreateSubDirectoryReportsTheDirectoryItCouldNotMake) {
  test::TempDir tmp;
  const std::string file = tmp.Write("plain", "x");
  struct Case {
    std::string child, want;
  };
  const std::vector<Case> cases = {
      {"sub", "unable to create directory '" + file + "/sub' mkdir " + file + ": not a directory"},
      {"", "unable to create directory '" + file + "' mkdir " + file + ": not a directory"},
  };
  for (const auto& c : cases) {
    auto got = CreateSubDirectory(file, c.child);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

// The call is bracketed by two clock reads, so its millisecond stamp must fall between them and
// equal the returned time point cut to whole milliseconds.
TEST(UtilsTest, UnixMilliSecondAndTimeAgreeWithEachOther) {
  const auto before = std::chrono::system_clock::now();
  const auto got = UnixMilliSecondAndTime();
  const auto after = std::chrono::system_clock::now();
  const auto ms = [](auto t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  EXPECT_EQ(got.UnixMilli, ms(got.Time));
  EXPECT_LE(ms(before), got.UnixMilli);
  EXPECT_GE(ms(after), got.UnixMilli);
}

// An unclosed group fails to compile and yields a null pointer rather than throwing; the balanced
// form of the same pattern compiles.
TEST(UtilsTest, CompileRegexRejectsInvalidPatterns) {
  EXPECT_EQ(CompileRegex("(?P<a>x"), nullptr);
  EXPECT_NE(CompileRegex(R"((?P<a>x))"), nullptr);
}

TEST(UtilsTest, MatchRegexExtractsNamedGroupOfFirstMatch) {
  // Two alternatives: rtt with an optional unit suffix, or name=. The groups of the alternative
  // that is not taken stay empty.
  const auto re = CompileRegex(R"(rtt=(?P<rtt>[0-9.]+)(?: ms)?(?P<unit> s)?|name=(?P<name>\S+))");
  ASSERT_NE(re, nullptr);
  struct Case {
    const char* label;
    const RE2* re;
    std::string data, group, want;
  };
  // Every failure path yields an empty string: a null expression, no match, an empty or unknown
  // group name, or a group that took no part. Only the first match counts, so "rtt=1.5 ms rtt=2.5
  // ms" gives 1.5. In "rtt=1.5 ms" the non-capturing part takes " ms", so unit stays empty. Bytes
  // that are not valid UTF-8 are matched by \S+ and come back byte for byte.
  const std::vector<Case> cases = {
      {"first match", re.get(), "rtt=1.5 ms rtt=2.5 ms", "rtt", "1.5"},
      {"no expression", nullptr, "rtt=1.5", "rtt", ""},
      {"no match", re.get(), "nothing here", "rtt", ""},
      {"empty group name", re.get(), "rtt=1.5", "", ""},
      {"unknown group name", re.get(), "rtt=1.5", "missing", ""},
      {"group took no part", re.get(), "rtt=1.5 ms", "unit", ""},
      {"other alternative", re.get(), "x name=eth0 y", "name", "eth0"},
      {"invalid UTF-8 bytes", re.get(), "name=\xff\xfe\x80 end", "name", "\xff\xfe\x80"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchRegex(c.re, c.data, c.group), c.want) << c.label;
}

TEST(UtilsTest, MatchRegexMultipleListsKnownGroupsOfFirstMatch) {
  const auto re = CompileRegex(R"((?P<a>\d+)-(?P<b>\d+)(?P<c>x)?)");
  ASSERT_NE(re, nullptr);
  using Table = std::map<std::string, std::string>;
  // In "1-2 3-4x" only the first match 1-2 counts. Group c appears with an empty value because it
  // took no part, while the unknown name zz is left out of the map entirely.
  EXPECT_EQ(MatchRegexMultiple(re.get(), "1-2 3-4x", {"a", "b", "c", "zz"}),
            (Table{{"a", "1"}, {"b", "2"}, {"c", ""}}));
  EXPECT_EQ(MatchRegexMultiple(re.get(), "3-4x", {"c"}), (Table{{"c", "x"}}));
  EXPECT_TRUE(MatchRegexMultiple(re.get(), "no digits", {"a"}).empty());
  EXPECT_TRUE(MatchRegexMultiple(nullptr, "1-2", {"a"}).empty());
}

TEST(UtilsTest, RoundFloatRoundsHalvesAwayFromZero) {
  struct Case {
    int places;
    double in, want;
  };
  // Halves go away from zero (2.5 to 3, -2.5 to -3), and negative places round to tens or hundreds
  // (1234 at -2 gives 1200). 1.005 expects 1 because the nearest double lies just below 1.005.
  // 0.49999999999999994 is the largest double below one half; adding 0.5 to it rounds to 1.0 in
  // double arithmetic, yet the expected result is 0.
  const std::vector<Case> cases = {
      {2, 3.14159, 3.14},
      {0, 2.5, 3},
      {0, -2.5, -3},
      {1, 0.05, 0.1},
      {2, 1.005, 1},
      {3, 1234.5678, 1234.568},
      {0, 0.49999999999999994, 0},
      {-2, 1234, 1200},
      {2, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RoundFloat(c.places, c.in), c.want) << c.places << " " << c.in;
  // Negative zero keeps its sign, and NaN stays NaN instead of turning into a number.
  EXPECT_TRUE(std::signbit(RoundFloat(2, -0.0)));
  EXPECT_TRUE(std::isnan(RoundFloat(2, std::numeric_limits<double>::quiet_NaN())));
}

TEST(UtilsTest, RoundParseFloatReadsLikeTheStandardParser) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string text;
    int bits, places;
    double want;
    std::string err; // empty: success
  };
  // Accepted input includes a leading plus, digits on only one side of the point, hex floats and
  // spelled-out infinities. Underflow such as 1e-400 succeeds as 0, while overflow or any stray
  // character, whitespace included, fails with a message quoting the input.
  const std::vector<Case> cases = {
      {"3.14159", 64, 2, 3.14, ""},
      {"+1.25", 64, 1, 1.3, ""},
      {".5", 64, 1, 0.5, ""},
      {"5.", 64, 0, 5, ""},
      {"-2.5e1", 64, 0, -25, ""},
      {"0x1p-2", 64, 2, 0.25, ""},
      {"Infinity", 64, 2, inf, ""},
      {"-inf", 64, 2, -inf, ""},
      {"1e-400", 64, 2, 0, ""},
      // 32 bits: read as a float, then widened.
      {"0.1", 32, 10, 0.1000000015, ""},
      {"0.1", 64, 10, 0.1, ""},
      {"16777217", 32, 0, 16777216, ""},
      {"abc", 64, 2, 0, R"x(strconv.ParseFloat: parsing "abc": invalid syntax)x"},
      {"", 64, 2, 0, R"x(strconv.ParseFloat: parsing "": invalid syntax)x"},
      {" 1", 64, 2, 0, R"x(strconv.ParseFloat: parsing " 1": invalid syntax)x"},
      {"1e", 64, 2, 0, R"x(strconv.ParseFloat: parsing "1e": invalid syntax)x"},
      {"1_000", 64, 2, 0, R"x(strconv.ParseFloat: parsing "1_000": invalid syntax)x"},
      {"nan(1)", 64, 2, 0, R"x(strconv.ParseFloat: parsing "nan(1)": invalid syntax)x"},
      {"+nan", 64, 2, 0, R"x(strconv.ParseFloat: parsing "+nan": invalid syntax)x"},
      {"1.5\n", 64, 2, 0, R"x(strconv.ParseFloat: parsing "1.5\n": invalid syntax)x"},
      {"1e400", 64, 2, 0, R"x(strconv.ParseFloat: parsing "1e400": value out of range)x"},
      {"1e39", 32, 2, 0, R"x(strconv.ParseFloat: parsing "1e39": value out of range)x"},
  };
  for (const auto& c : cases) {
    // With 32 bits, 0.1 read as a float is 0.100000001490116..., which rounded to 10 places gives
    // 0.1000000015. 16777217 is 2^24 + 1, which a float cannot hold, so it reads as 16777216. 1e39
    // is beyond the float maximum of about 3.4e38, so it fails.
    auto got = RoundParseFloat(c.text, c.bits, c.places);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
  // Plain NaN parses successfully, although the signed and payload forms are rejected above; it is
  // checked separately because NaN never compares equal.
  auto nan = RoundParseFloat("NaN", 64, 2);
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(UtilsTest, RandomStringDrawsFromAllLetters) {
  for (size_t n : {0, 1, 10, 20})
    EXPECT_EQ(RandomString(n).size(), n);
  // 52 * 200 gives 10400 letters, so every one of the 52 ASCII letters should appear.
  const std::string s = RandomString(52 * 200);
  EXPECT_TRUE(std::all_of(s.begin(), s.end(),
                          [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }));
  // With 200 draws per letter on average, a missing letter means a broken draw.
  EXPECT_EQ(std::set<char>(s.begin(), s.end()).size(), 52u);
  // Two 20-letter draws agree with chance 52^-20, so equal results mean the draw repeats itself.
  EXPECT_NE(RandomString(20), RandomString(20));
}

TEST(UtilsTest, NonAlphanumericRegexStripsEverythingButLettersAndDigits) {
  // Underscores, spaces, punctuation and every byte outside ASCII, including multi-byte sequences,
  // are removed, leaving only ASCII letters and digits.
  std::string s = "ab-c_D 9\xC3\xBC\xff!z";
  RE2::GlobalReplace(&s, NonAlphanumericRegex(), "");
  EXPECT_EQ(s, "abcD9z");
}

// An empty ClientId marks the message for all clients, and its timestamp must fall between two
// clock reads taken around the call.
TEST(UtilsTest, NewGlobalSocketMessageIsForEveryClientAndStampedNow) {
  const int64_t before = UnixMilliSecondAndTime().UnixMilli;
  const SocketMessage m = NewGlobalSocketMessage("wlinkd", nlohmann::ordered_json{{"rssi", -40}});
  const int64_t after = UnixMilliSecondAndTime().UnixMilli;
  EXPECT_TRUE(m.ClientId.empty());
  EXPECT_EQ(m.Message.MsgType, "wlinkd");
  EXPECT_EQ(m.Message.Data, (nlohmann::ordered_json{{"rssi", -40}}));
  EXPECT_GE(m.Message.Ts, before);
  EXPECT_LE(m.Message.Ts, after);
}

} // namespace
} // namespace agent
