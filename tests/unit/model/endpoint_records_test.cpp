// JSON form of the endpoint check and dynamic-endpoint protocol records: key order, flattened
// records, fields that never leave the endpoint, and decoding back.
#include <gtest/gtest.h>

#include "core/json_writer.hpp"
#include "model/endpoint_records.hpp"

namespace agent {
namespace {

// Keys are written in field order. The check result also writes its defaults: an empty "error",
// "l4Ok" false and an empty "l3Err".
TEST(EndpointRecordsTest, FlattenedRecordsWriteOneObject) {
  L4DynamicEndpointReservation res;
  res.ApiCheck = "k";
  res.Owner = "o";
  res.Count = 2;
  res.DurationSec = 35;
  EXPECT_EQ(EncodeJson(ToJson(res)), R"({"apiCheck":"k","owner":"o","count":2,"durationSec":35})");

  DynamicEndpointCheckResult check;
  check.EndpointId = "e1";
  check.L3Ok = true;
  check.L4Err = "down";
  check.IsDynamic = true;
  EXPECT_EQ(EncodeJson(ToJson(check)), R"({"endpointId":"e1","error":"","l3Ok":true,"l4Ok":false,)"
                                       R"("l3Err":"","l4Err":"down","isDynamic":true})");

  EXPECT_EQ(EncodeJson(ToJson(L4DynamicEndpointRelease{"k", "o"})),
            R"({"apiCheck":"k","owner":"o"})");
  EXPECT_EQ(EncodeJson(ToJson(L4DynamicEndpointConfig{true, ""})),
            R"({"enabled":true,"reason":""})");
}

TEST(EndpointRecordsTest, InstanceKeepsOwnerStartAndReleaseToItself) {
  L4DynamicEndpointInstance in;
  in.Id = "abcdefghij";
  in.Proc = 4242;
  in.Owner = "runid";
  in.Port = 50001;
  in.Reserved = 1700000000000;
  in.Duration = 30;
  in.Started = std::chrono::system_clock::now();
  in.Release = true;
  // Owner, start time and the release flag are not written; only id, process, port, reservation
  // and duration are.
  const std::string text = EncodeJson(ToJson(std::vector<L4DynamicEndpointInstance>{in}));
  EXPECT_EQ(text, R"([{"id":"abcdefghij","proc":4242,"port":50001,"reserved":1700000000000,)"
                  R"("duration":30}])");

  // An owner sent by a peer is not taken either.
  auto back = DecodeJson<L4DynamicEndpointInstance>(
      R"({"id":"x","proc":1,"owner":"evil","port":50002,"reserved":5,"duration":6,"release":true})");
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->Id, "x");
  EXPECT_EQ(back->Port, 50002);
  EXPECT_EQ(back->Duration, 6);
  EXPECT_EQ(back->Owner, "");
  EXPECT_FALSE(back->Release);
}

// A top-level array, a string where a boolean is expected and text that is not JSON each fail,
// while a well-formed object decodes its reason.
TEST(EndpointRecordsTest, DecodingRejectsWrongShapes) {
  EXPECT_FALSE(DecodeJson<L4DynamicEndpointConfig>(R"(["enabled"])").ok());
  EXPECT_FALSE(DecodeJson<L4DynamicEndpointConfig>(R"({"enabled":"yes"})").ok());
  EXPECT_FALSE(DecodeJson<L4DynamicEndpointConfig>("not json").ok());
  auto ok = DecodeJson<L4DynamicEndpointConfig>(R"({"enabled":false,"reason":"invalid api key"})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Reason, "invalid api key");
}

} // namespace
} // namespace agent
