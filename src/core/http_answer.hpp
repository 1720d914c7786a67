#pragma once
// The one mapping from a route handler's outcome to an HTTP answer, independent of the web
// framework that finally writes it.
#include <optional>
#include <string>

#include "core/error.hpp"

namespace agent {

inline constexpr const char* kJsonContentType = "application/json; charset=utf-8";
inline constexpr const char* kTextContentType = "text/plain; charset=utf-8";

// A complete answer: status, content type and body.
struct HttpAnswer {
  int status = 200;
  std::string contentType;
  std::string body;
};

// {"val": text}: the body of error answers and of streamed output lines.
struct StringValueObject {
  std::string Val;
};

// The JSON text of a StringValueObject.
std::string EncodeStringValueObject(const StringValueObject& v);

// Maps a handler's outcome: the not-found error anywhere in err's chain gives 404 "Not Found";
// the validation or command-failure error gives 400 and any other error 500, both with
// {"val": the error's full text}; without an error, 200 with valueJson (already JSON text) or,
// when there is no value, 200 "OK".
HttpAnswer GenericJsonResponseHandler(const std::optional<std::string>& valueJson,
                                      const Error& err);

} // namespace agent
