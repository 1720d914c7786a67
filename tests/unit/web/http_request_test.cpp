#include <gtest/gtest.h>

#include "web/http.hpp"

namespace agent::web {
namespace {

Request withHeaders(std::vector<std::pair<std::string, std::string>> headers) {
  Request r;
  r.method = "GET";
  r.headers = std::move(headers);
  return r;
}

TEST(HttpRequestTest, HeadersCompareWithoutLetterCaseAndTakeTheFirst) {
  Request r = withHeaders({{"X-Token", "one"}, {"x-token", "two"}, {"Accept", "*/*"}});
  EXPECT_EQ(r.Header("x-TOKEN"), "one");
  EXPECT_TRUE(r.HasHeader("ACCEPT"));
  EXPECT_FALSE(r.HasHeader("Authorization"));
  EXPECT_EQ(r.Header("Authorization"), "");
}

TEST(HttpRequestTest, QueryDecodesPercentAndPlus) {
  struct Case {
    std::string rawQuery, name, want;
  };
  const std::vector<Case> cases = {
      {"token=abc&x=1", "token", "abc"},
      {"a=1&a=2", "a", "1"},                     // the first of repeated names
      {"q=hello+world%21", "q", "hello world!"}, // "+" and an escape
      {"q=a%2Bb%26c%3Dd", "q", "a+b&c=d"},       // encoded separators stay data
      {"my+key=v&my%20key=w", "my key", "v"},    // names are decoded too
      {"flag&x=1", "flag", ""},                  // a name without "="
      {"x=%zz%4", "x", "%zz%4"},                 // broken escapes kept as they stand
      {"x=%C3%A9", "x", "\xC3\xA9"},             // bytes, not characters
      {"&&on=true&", "on", "true"},              // empty pairs skipped
      {"suppressed=1", "suppress", ""},          // no prefix matches
      {"", "x", ""},
  };
  for (const auto& c : cases) {
    Request r;
    r.rawQuery = c.rawQuery;
    EXPECT_EQ(r.Query(c.name), c.want) << c.rawQuery << " / " << c.name;
  }
}

TEST(HttpRequestTest, ContentTypeIsLowerCaseMediaTypeWithoutParameters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"application/json; charset=UTF-8", "application/json"},
      {" Multipart/Form-Data ;boundary=xyz", "multipart/form-data"},
      {"text/plain", "text/plain"},
      {"", ""},
  };
  for (const auto& [header, want] : cases) {
    Request r = withHeaders({{"content-type", header}});
    EXPECT_EQ(r.ContentType(), want) << header;
  }
  EXPECT_EQ(Request{}.ContentType(), "");
}

TEST(HttpRequestTest, WebSocketUpgradeNeedsBothHeaders) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool want;
  };
  const std::vector<Case> cases = {
      {{{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}, true},
      {{{"connection", "keep-alive, UPGRADE"}, {"upgrade", "WebSocket"}}, true},
      {{{"Connection", "keep-alive"}, {"Connection", "upgrade"}, {"Upgrade", "websocket"}}, true},
      {{{"Connection", "keep-alive"}, {"Upgrade", "websocket"}}, false},
      {{{"Connection", "upgrades"}, {"Upgrade", "websocket"}}, false}, // a token, not a substring
      {{{"Connection", "upgrade"}, {"Upgrade", "h2c"}}, false},
      {{{"Connection", "upgrade"}}, false},
      {{}, false},
  };
  for (size_t i = 0; i < cases.size(); i++)
    EXPECT_EQ(withHeaders(cases[i].headers).IsWebSocketUpgrade(), cases[i].want) << "case " << i;
}

Request multipart(const std::string& contentType, std::string body) {
  Request r = withHeaders({{"Content-Type", contentType}});
  r.method = "POST";
  r.body = std::move(body);
  return r;
}

TEST(HttpRequestTest, MultipartFormReadsFieldsAndFiles) {
  // NUL bytes, CRLFs and a near-delimiter inside the data.
  std::string binary("\x00\x01\r\n--XyQ\r\n\xff\r\n", 14);
  std::string body =
      "preamble to ignore\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"title\"\r\n"
      "\r\n"
      "Floor 1\r\n"
      "--XyZ\r\n"
      "content-disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".bin\"\r\n"
      "Content-Type: application/octet-stream\r\n"
      "\r\n" +
      binary +
      "\r\n"
      "--XyZ--\r\n"
      "epilogue";
  for (const std::string contentType :
       {"multipart/form-data; boundary=XyZ", "Multipart/Form-Data; Boundary=\"XyZ\"; charset=x"}) {
    auto parts = multipart(contentType, body).MultipartForm();
    ASSERT_TRUE(parts.ok()) << contentType << ": " << parts.error().Text();
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].name, "title");
    EXPECT_EQ((*parts)[0].fileName, "");
    EXPECT_EQ((*parts)[0].data, "Floor 1");
    EXPECT_EQ((*parts)[1].name, "file");
    EXPECT_EQ((*parts)[1].fileName, "a \"b\".bin");
    EXPECT_EQ((*parts)[1].contentType, "application/octet-stream");
    EXPECT_EQ((*parts)[1].data, binary);
  }
}

TEST(HttpRequestTest, MultipartFormEmptyPartsAndEmptyForm) {
  auto parts = multipart("multipart/form-data; boundary=b",
                         "--b\r\nContent-Disposition: form-data; name=empty\r\n\r\n\r\n--b--")
                   .MultipartForm();
  ASSERT_TRUE(parts.ok()) << parts.error().Text();
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].name, "empty");
  EXPECT_EQ((*parts)[0].data, "");

  auto none = multipart("multipart/form-data; boundary=b", "--b--\r\n").MultipartForm();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(HttpRequestTest, MultipartFormRefusesMalformedInput) {
  const std::string part = "--b\r\nContent-Disposition: form-data; name=x\r\n\r\nv\r\n";
  struct Case {
    std::string what, contentType, body;
  };
  const std::vector<Case> cases = {
      {"no boundary parameter", "multipart/form-data", part + "--b--"},
      {"empty boundary", "multipart/form-data; boundary=\"\"", part + "--b--"},
      {"not multipart", "application/json", part + "--b--"},
      {"no content type", "", part + "--b--"},
      {"no opening delimiter", "multipart/form-data; boundary=b", "just text"},
      {"other boundary", "multipart/form-data; boundary=c", part + "--b--"},
      {"no closing delimiter", "multipart/form-data; boundary=b", part},
      {"truncated data", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=x\r\n\r\nv"},
      {"unterminated headers", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=x\r\n"},
      {"garbage after delimiter", "multipart/form-data; boundary=b", "--bX\r\n\r\nv\r\n--b--"},
  };
  for (const auto& c : cases) {
    auto parts = multipart(c.contentType, c.body).MultipartForm();
    EXPECT_FALSE(parts.ok()) << c.what;
  }
}

TEST(HttpResponseTest, HelpersSetStatusBodyAndOneContentType) {
  Response res;
  res.SetHeader("content-type", "text/html");
  res.SetHeader("X-Other", "1");
  res.Json(201, "{\"a\":1}");
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "{\"a\":1}");
  ASSERT_EQ(res.headers.size(), 2u); // replaced, not added
  EXPECT_EQ(res.headers[0].second, "application/json");

  res.filePath = "/tmp/x";
  res.Text(400, "bad");
  EXPECT_EQ(res.headers[0].second, "text/plain; charset=utf-8");
  EXPECT_EQ(res.body, "bad");
  EXPECT_EQ(res.filePath, ""); // a body replaces a file

  res.Status(404);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "Not Found");
  res.Status(426);
  EXPECT_EQ(res.body, "Upgrade Required");
}

TEST(HttpRequestTest, RawPathComesFromTheTarget) {
  Request r;
  r.path = "/a b/c";
  EXPECT_EQ(r.RawPath(), "/a b/c"); // no target: the decoded path
  r.target = "/a%20b/c?x=1";
  EXPECT_EQ(r.RawPath(), "/a%20b/c");
}

} // namespace
} // namespace agent::web
