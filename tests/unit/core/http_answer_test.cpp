/*
 * These tests check how GenericJsonResponseHandler turns an optional JSON value and an Error into
 * a status, content type and body, and how EncodeStringValueObject wraps text as {"val": ...}. A
 * not-found found anywhere in a wrapped or joined error gives 404 with plain text, even when a
 * value is present. Validation and command failures give 400 with the error text as val. Every
 * other error, including an invalid IP v4 address, gives 500. No error gives 200 with the value,
 * or plain "OK" when there is none.
 */
#include "core/http_answer.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent {
namespace {

struct AnswerCase {
  const char* name;
  std::optional<std::string> value;
  Error err;
  HttpAnswer want;
};

TEST(HttpAnswerTest, GenericJsonResponseHandlerMapsOutcomes) {
  const Error wrappedNotFound = Error::Wrap("unable to load plan 7 ", ErrNotFound());
  const Error joinedNotFound = Join(Error::New("first"), wrappedNotFound);
  const Error validation = ValidationError("name must not be empty");
  const Error wrappedFailure = Error::Wrap("reboot: ", ErrCommandFailure());
  const Error other = Error::New("disk \"full\" <now>");
  // Wrap puts its prefix before the wrapped text, which is why the expected body reads "1.2.3 is
  // not a valid IP v4 address".
  const Error invalidIp = Error::Wrap("1.2.3 ", ErrInvalidIpV4());

  const std::vector<AnswerCase> cases = {
      {"wrapped not found", std::nullopt, wrappedNotFound, {404, kTextContentType, "Not Found"}},
      {"joined not found", R"({"x":1})", joinedNotFound, {404, kTextContentType, "Not Found"}},
      {"validation, full text over two lines",
       std::nullopt,
       validation,
       {400, kJsonContentType, R"({"val":"validation error: \nname must not be empty"})"}},
      {"command failure",
       std::nullopt,
       wrappedFailure,
       {400, kJsonContentType, R"({"val":"reboot: command failure"})"}},
      {"other error",
       R"({"x":1})",
       other,
       {500, kJsonContentType, R"({"val":"disk \"full\" \u003cnow\u003e"})"}},
      {"invalid address is not a client error",
       std::nullopt,
       invalidIp,
       {500, kJsonContentType, R"({"val":"1.2.3 is not a valid IP v4 address"})"}},
      {"value", R"([1,2])", Error(), {200, kJsonContentType, "[1,2]"}},
      {"no value", std::nullopt, Error(), {200, kTextContentType, "OK"}},
  };
  for (const auto& c : cases) {
    const HttpAnswer got = GenericJsonResponseHandler(c.value, c.err);
    EXPECT_EQ(got.status, c.want.status) << c.name;
    EXPECT_EQ(got.contentType, c.want.contentType) << c.name;
    // Each field is compared separately so a failure names the field and the case.
    EXPECT_EQ(got.body, c.want.body) << c.name;
  }
}

TEST(HttpAnswerTest, StringValueObjectEncodesVal) {
  EXPECT_EQ(EncodeStringValueObject({"line\t<1>"}), R"({"val":"line\t\u003c1\u003e"})");
  EXPECT_EQ(EncodeStringValueObject({""}), R"({"val":""})");
}

} // namespace
} // namespace agent
