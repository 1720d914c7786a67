// HS256 tokens: base64url, a known-answer token, and verification of tampered, re-keyed and
// badly formed tokens with the claims check.
#include "web/token.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "core/utils.hpp"

namespace agent::web {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kKey = "Tk7#rQ2pXabcdefghijklmnop";

TEST(TokenTest, Base64UrlKnownValues) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},
      {std::string("\0\x01", 2), "AAE"},
  };
  for (const auto& [raw, encoded] : cases) {
    EXPECT_EQ(Base64UrlEncode(raw), encoded) << encoded;
    auto decoded = Base64UrlDecode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(*decoded, raw) << encoded;
  }
}

TEST(TokenTest, Base64UrlRejectsNonCanonicalText) {
  for (std::string bad : {"Zm9v=", "Zm+v", "Zm/v", "Z", "Zm9vY", "Zh", "Zm9=", "Zm 9"})
    EXPECT_FALSE(Base64UrlDecode(bad)) << bad;
}

// The widely published HS256 example token, to show interoperability with other JWT libraries.
TEST(TokenTest, KnownAnswerToken) {
  const std::string key = "your-256-bit-secret";
  const std::string token = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
                            "eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5"
                            "MDIyfQ.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
  ordered_json claims;
  claims["sub"] = "1234567890";
  claims["name"] = "John Doe";
  claims["iat"] = 1516239022;
  auto signed_ = SignToken(claims, key);
  ASSERT_TRUE(signed_);
  EXPECT_EQ(*signed_, token);
  auto verified = VerifyToken(token, key);
  ASSERT_TRUE(verified) << verified.error().Text();
  EXPECT_EQ(*verified, claims);
}

TEST(TokenTest, SignedTokenCarriesExactlyTheClaims) {
  auto token = SignToken(ClaimsJson({"admin", "abcdefghij", "rsp", "1700000000000"}), kKey);
  ASSERT_TRUE(token);
  auto header = Base64UrlDecode(token->substr(0, token->find('.')));
  ASSERT_TRUE(header);
  EXPECT_EQ(ordered_json::parse(*header), ordered_json::parse(R"({"alg":"HS256","typ":"JWT"})"));
  auto claims = VerifyToken(*token, kKey);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->dump(),
            R"({"name":"admin","clientId":"abcdefghij","mode":"rsp","expiry":"1700000000000"})");
}

// Builds a token from raw header and claims texts with an independent HMAC.
std::string rawToken(const std::string& header, const std::string& claims, std::string_view key) {
  std::string input = Base64UrlEncode(header) + "." + Base64UrlEncode(claims);
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." + Base64UrlEncode(std::string(reinterpret_cast<char*>(mac), len));
}

enum class Outcome { Valid, Invalid, Unauthorized };

TEST(TokenTest, VerificationAndClaimsCheck) {
  const int64_t now = UnixMilliSecondAndTime().UnixMilli;
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  const std::string future = std::to_string(now + 60000);
  auto claimsText = [](const std::string& expiry, const std::string& clientId = R"("cid")") {
    return R"({"name":"admin","clientId":)" + clientId + R"(,"mode":"prb","expiry":)" + expiry +
           "}";
  };
  const std::string good = rawToken(hs256, claimsText('"' + future + '"'), kKey);
  const std::string goodPayload =
      good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);

  std::string tamperedPayload = good;
  tamperedPayload.replace(good.find('.') + 1, goodPayload.size(),
                          Base64UrlEncode(claimsText('"' + future + '"', R"("other")")));
  std::string tamperedSignature = good;
  tamperedSignature[good.size() - 3] = tamperedSignature[good.size() - 3] == 'A' ? 'B' : 'A';

  struct Case {
    std::string name;
    std::string token;
    Outcome want;
  };
  const std::vector<Case> cases = {
      {"valid", good, Outcome::Valid},
      {"header members reordered",
       rawToken(R"({"typ":"JWT","alg":"HS256"})", claimsText('"' + future + '"'), kKey),
       Outcome::Valid},
      {"tampered payload", tamperedPayload, Outcome::Invalid},
      {"tampered signature", tamperedSignature, Outcome::Invalid},
      {"signature removed", good.substr(0, good.rfind('.') + 1), Outcome::Invalid},
      {"alg none", Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." + goodPayload + ".",
       Outcome::Invalid},
      {"alg none signed anyway",
       rawToken(R"({"alg":"none","typ":"JWT"})", claimsText('"' + future + '"'), kKey),
       Outcome::Invalid},
      {"alg HS512",
       rawToken(R"({"alg":"HS512","typ":"JWT"})", claimsText('"' + future + '"'), kKey),
       Outcome::Invalid},
      {"no alg", rawToken(R"({"typ":"JWT"})", claimsText('"' + future + '"'), kKey),
       Outcome::Invalid},
      {"wrong key", rawToken(hs256, claimsText('"' + future + '"'), "Tk7#rQ2pXponmlkjihgfedcba"),
       Outcome::Invalid},
      {"bad base64", good.substr(0, good.find('.') + 1) + "e*" + good.substr(good.rfind('.')),
       Outcome::Invalid},
      {"two parts", good.substr(0, good.rfind('.')), Outcome::Invalid},
      {"four parts", good + ".x", Outcome::Invalid},
      {"claims not json", rawToken(hs256, "{not json", kKey), Outcome::Invalid},
      {"claims an array", rawToken(hs256, "[1,2]", kKey), Outcome::Invalid},
      {"empty", "", Outcome::Invalid},
      {"expiry as number", rawToken(hs256, claimsText(future), kKey), Outcome::Unauthorized},
      {"expiry in the past",
       rawToken(hs256, claimsText('"' + std::to_string(now - 1000) + '"'), kKey),
       Outcome::Unauthorized},
      {"expiry non-decimal", rawToken(hs256, claimsText(R"("12ab")"), kKey), Outcome::Unauthorized},
      {"expiry empty", rawToken(hs256, claimsText(R"("")"), kKey), Outcome::Unauthorized},
      {"expiry with sign", rawToken(hs256, claimsText("\"+" + future + '"'), kKey),
       Outcome::Unauthorized},
      {"missing clientId",
       rawToken(hs256, R"({"name":"admin","mode":"prb","expiry":")" + future + "\"}", kKey),
       Outcome::Unauthorized},
      {"clientId a number", rawToken(hs256, claimsText('"' + future + '"', "7"), kKey),
       Outcome::Unauthorized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto claims = VerifyToken(c.token, kKey);
    if (c.want == Outcome::Invalid) {
      EXPECT_FALSE(claims);
      continue;
    }
    ASSERT_TRUE(claims) << claims.error().Text();
    auto clientId = CheckClaims(*claims, now);
    if (c.want == Outcome::Unauthorized) {
      EXPECT_FALSE(clientId);
    } else {
      ASSERT_TRUE(clientId) << clientId.error().Text();
      EXPECT_EQ(*clientId, "cid");
    }
  }
}

TEST(TokenTest, ExpiryMustBeLaterThanNow) {
  ordered_json claims = ClaimsJson({"admin", "cid", "prb", "1000"});
  EXPECT_TRUE(CheckClaims(claims, 999));
  EXPECT_FALSE(CheckClaims(claims, 1000));
  EXPECT_FALSE(CheckClaims(claims, 1001));
}

} // namespace
} // namespace agent::web
