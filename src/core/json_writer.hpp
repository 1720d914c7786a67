#pragma once
// JSON text exactly as the agent's clients expect it: compact, object keys in insertion order,
// strings escaped for safe embedding in HTML (<, >, & and U+2028/U+2029 as \u escapes, invalid
// UTF-8 bytes as \ufffd) and numbers in their shortest round-trip form without a trailing ".0".
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace agent {

// Encodes a value. Doubles use plain decimal notation unless their magnitude is below 1e-6 or
// at least 1e21, where the exponent form is used (1e+21, 1e-7); -0 stays "-0". NaN and
// infinities have no JSON form and are written as null. Binary values are written as standard
// base64 text.
std::string EncodeJson(const nlohmann::ordered_json& value);

// Appends the quoted, escaped form of a byte string to out.
void AppendJsonString(std::string& out, std::string_view text);

// Parses JSON text without throwing. Invalid UTF-8 bytes inside strings are read as U+FFFD.
// Error: the parser's message.
Result<nlohmann::ordered_json> ParseJson(std::string_view text);

} // namespace agent
