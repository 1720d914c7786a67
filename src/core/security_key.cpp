/*
 * Joins owner, API key and owner again with no separators, hashes the result with SHA-256, and
 * returns the 32-byte digest as 64 lowercase hexadecimal characters, high nibble first.
 */
#include "core/security_key.hpp"

#include <openssl/sha.h>

namespace agent {

std::string BadSecurityKey(std::string_view owner, std::string_view apiKey) {
  std::string text;
  text.reserve(owner.size() * 2 + apiKey.size());
  text.append(owner).append(apiKey).append(owner);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 0xf];
  }
  return out;
}

} // namespace agent
