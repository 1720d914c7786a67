#include "core/json_writer.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace agent {
namespace {

using nlohmann::ordered_json;

struct DoubleCase {
  double value;
  const char* want;
};

// 1e20 and 1e21 mark where plain digits switch to an exponent, as 0.000001 and 1e-7 do for small
// values. -0 keeps its sign.
TEST(JsonWriterTest, DoublesPrintLikeTheClientsExpect) {
  const std::vector<DoubleCase> cases = {
      {100.0, "100"},
      {0.0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {3.14, "3.14"},
      {-2.5, "-2.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e-100, "1e-100"},
      {123456.789, "123456.789"},
      // Shortest digits padded with zeros, not the exact binary value 9223372036854775808.
      {9223372036854775808.0, "9223372036854776000"},
      {12345678901234567890.0, "12345678901234567000"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EncodeJson(ordered_json(c.value)), c.want) << c.want;
}

struct StringCase {
  std::string in;
  std::string want;
};

TEST(JsonWriterTest, StringsAreEscapedForHtmlAndInvalidUtf8IsReplaced) {
  const std::vector<StringCase> cases = {
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"l\nr\rt\t", R"("l\nr\rt\t")"},
      {std::string("nul\0x\x1f\b\f", 8), R"("nul\u0000x\u001f\u0008\u000c")"},
      {"\x7f", "\"\x7f\""},
      {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xC3(", R"("\ufffd(")"},                   // truncated two-byte sequence
      {"\xE2\x82", R"("\ufffd\ufffd")"},           // truncated three-byte sequence at the end
      {"\xC0\xAF", R"("\ufffd\ufffd")"},           // overlong "/"
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"}, // surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"}, // above U+10FFFF
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                  // a real U+FFFD stays as it is
  };
  for (const auto& c : cases)
    EXPECT_EQ(EncodeJson(ordered_json(c.in)), c.want) << c.want;
}

TEST(JsonWriterTest, ContainersAreCompactAndKeepInsertionOrder) {
  ordered_json v = ordered_json::object();
  v["zeta"] = 1;
  // The largest unsigned 64-bit value stays an exact integer, and 2.0 prints as 2.
  v["alpha"] = ordered_json::array({true, false, nullptr, -7, 18446744073709551615ull, 2.0});
  v["m<"] = ordered_json::object();
  v["e"] = ordered_json::array();
  v["bin"] = ordered_json::binary({'h', 'i', '!', '?'});
  EXPECT_EQ(EncodeJson(v),
            R"({"zeta":1,"alpha":[true,false,null,-7,18446744073709551615,2],"m\u003c":{},)"
            R"("e":[],"bin":"aGkhPw=="})");
  // A default-constructed ordered_json is null.
  EXPECT_EQ(EncodeJson(ordered_json()), "null");
}

TEST(JsonWriterTest, ParseKeepsOrderAndRoundTrips) {
  const std::string text = R"({"b":1,"a":[1.5,"x\u003c"],"c":{"d":null}})";
  auto v = ParseJson(text);
  ASSERT_TRUE(v.ok()) << v.error().Text();
  // The first key is still "b", so parsing keeps document order rather than sorting keys.
  EXPECT_EQ(v->begin().key(), "b");
  EXPECT_EQ(EncodeJson(*v), text);
}

TEST(JsonWriterTest, ParseReadsInvalidUtf8AsReplacementCharacter) {
  auto v = ParseJson("{\"k\":\"a\xff"
                     "b\"}");
  ASSERT_TRUE(v.ok()) << v.error().Text();
  // The lone 0xff byte becomes the three UTF-8 bytes of U+FFFD.
  EXPECT_EQ((*v)["k"].get<std::string>(), "a\xEF\xBF\xBD"
                                          "b");
}

TEST(JsonWriterTest, ParseErrorsAreValuesWithTheParserMessage) {
  // The inputs cover empty input, an unclosed object, a missing value, a trailing comma, a bad
  // literal, trailing text and an invalid byte. Each one must fail, and its message must contain
  // "parse error".
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "nul", "{} x", "\xff"}) {
    auto v = ParseJson(bad);
    ASSERT_FALSE(v.ok()) << bad;
    EXPECT_NE(v.error().Text().find("parse error"), std::string::npos) << v.error().Text();
  }
}

} // namespace
} // namespace agent
