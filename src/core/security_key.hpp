#pragma once
// The security key by which an analyser proves knowledge of a test endpoint's API key without
// sending it: the lowercase hexadecimal SHA-256 digest of owner, API key and owner again, joined
// without separators. Both sides of the dynamic-endpoint protocol compute it this way.
#include <string>
#include <string_view>

namespace agent {

std::string BadSecurityKey(std::string_view owner, std::string_view apiKey);

} // namespace agent
