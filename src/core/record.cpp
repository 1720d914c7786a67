/*
 * Holds the parts of record JSON decoding that are not templates. The scalar decoders leave their
 * target unchanged on null and report a wrong type through JsonDecodeState, which keeps only the
 * first error. Key matching can be exact or ignore case, and parse wraps ParseJson for the
 * header's DecodeJson.
 */
#include "core/record.hpp"

#include <cctype>
#include <cmath>

#include "core/json_writer.hpp"

namespace agent {

void JsonDecodeState::TypeError(const Json& value, const std::string& path, std::string_view type) {
  // Only the first mismatch is kept, so later errors from sibling keys never overwrite it.
  if (first) return;
  std::string what = value.type_name();
  if (value.is_number()) what = "number " + value.dump();
  // An empty path means the whole value, e.g. record "Task" with path "meta.id" gives "Go struct
  // field Task.meta.id".
  std::string where = path.empty() ? "Go value" : "Go struct field " + record + "." + path;
  first = Error::New("json: cannot unmarshal " + what + " into " + where + " of type " +
                     std::string(type));
}

namespace record_detail {

void decode(const Json& v, std::string& out, const std::string& path, JsonDecodeState& st) {
  if (v.is_null()) return;
  if (!v.is_string()) return st.TypeError(v, path, "string");
  out = v.get<std::string>();
}

void decode(const Json& v, int64_t& out, const std::string& path, JsonDecodeState& st) {
  if (v.is_null()) return;
  // An unsigned value above INT64_MAX, such as 2^63, is rejected rather than wrapped, and
  // non-integers like 1.5 are errors too.
  if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
    out = v.get<int64_t>();
    return;
  }
  st.TypeError(v, path, "int64");
}

void decode(const Json& v, bool& out, const std::string& path, JsonDecodeState& st) {
  if (v.is_null()) return;
  if (!v.is_boolean()) return st.TypeError(v, path, "bool");
  out = v.get<bool>();
}

void decode(const Json& v, double& out, const std::string& path, JsonDecodeState& st) {
  if (v.is_null()) return;
  if (!v.is_number()) return st.TypeError(v, path, "float64");
  double d = v.get<double>();
  // A number too large to fit in a double, such as 1e400, would come back as infinity, so it is
  // reported as a mismatch.
  if (std::isinf(d)) return st.TypeError(v, path, "float64");
  out = d;
}

bool keyMatches(std::string_view key, std::string_view fieldKey, bool exact) {
  if (exact) return key == fieldKey;
  // Case folding works byte by byte through tolower, so differing lengths can never match.
  if (key.size() != fieldKey.size()) return false;
  for (size_t i = 0; i < key.size(); i++)
    if (std::tolower(static_cast<unsigned char>(key[i])) !=
        std::tolower(static_cast<unsigned char>(fieldKey[i])))
      return false;
  return true;
}

Result<Json> parse(std::string_view text) { return ParseJson(text); }

} // namespace record_detail
} // namespace agent
