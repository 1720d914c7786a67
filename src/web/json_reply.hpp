#pragma once
// Answers a route with a handler's outcome, mapped by the shared JSON response rules: a value
// gives 200 with its JSON, no value 200 "OK", not found 404, a validation error 400 and any
// other error 500 with {"val": text}.
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/http_answer.hpp"
#include "core/json_writer.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "web/http.hpp"

namespace agent::web {

inline void Reply(Response& res, const HttpAnswer& a) { res.Send(a.status, a.contentType, a.body); }

// An outcome without a value.
inline void ReplyStatus(Response& res, const Error& err) {
  Reply(res, GenericJsonResponseHandler(std::nullopt, err));
}

// A JSON value, or the error.
inline void ReplyJson(Response& res, const Result<Json>& r) {
  if (!r.ok()) return Reply(res, GenericJsonResponseHandler(std::nullopt, r.error()));
  Reply(res, GenericJsonResponseHandler(EncodeJson(*r), Error()));
}

// A record or list of records, or the error.
template <class T> void ReplyRecord(Response& res, const Result<T>& r) {
  if (!r.ok()) return Reply(res, GenericJsonResponseHandler(std::nullopt, r.error()));
  Reply(res, GenericJsonResponseHandler(EncodeJson(ToJson(*r)), Error()));
}

// A request body that does not decode: 500 with the decoder's text.
inline void ReplyDecodeFailure(Response& res, const Error& err) {
  Reply(res, GenericJsonResponseHandler(std::nullopt, err));
}

} // namespace agent::web
