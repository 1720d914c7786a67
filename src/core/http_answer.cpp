/*
 * Turns a handler's optional JSON value and its error into a status, a content type and a body.
 */
#include "core/http_answer.hpp"

#include "core/json_writer.hpp"

namespace agent {

std::string EncodeStringValueObject(const StringValueObject& v) {
  std::string out = "{\"val\":";
  AppendJsonString(out, v.Val);
  out += '}';
  return out;
}

HttpAnswer GenericJsonResponseHandler(const std::optional<std::string>& valueJson,
                                      const Error& err) {
  if (err) {
    // Not-found is checked first, so an error that joins not-found with a validation error still
    // gives 404, with a plain-text body.
    if (Is(err, ErrNotFound())) return {404, kTextContentType, "Not Found"};
    const int status = Is(err, ErrValidation()) || Is(err, ErrCommandFailure()) ? 400 : 500;
    return {status, kJsonContentType, EncodeStringValueObject({err.Text()})};
  }
  if (valueJson) return {200, kJsonContentType, *valueJson};
  return {200, kTextContentType, "OK"};
}

} // namespace agent
