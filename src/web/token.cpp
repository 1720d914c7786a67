/*
 * Implements HS256 tokens on top of base64url coding and an HMAC-SHA256 helper. SignToken joins a
 * fixed encoded header, the encoded claims and the encoded MAC with dots. VerifyToken splits on
 * those dots, checks the header's algorithm, recomputes the MAC over the first two parts and only
 * then decodes the claims. CheckClaims then works on those verified claims and yields the client
 * identifier.
 */
#include "web/token.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"

namespace agent::web {

namespace {

// The index is the 6-bit value ('A' is 0, 'a' 26, '0' 52, '-' 62, '_' 63); decodeChar is its
// inverse and gives -1 for anything else, padding '=' included.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr size_t kMacSize = 32;

int decodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Returns the raw 32-byte MAC, not encoded; a failed HMAC call or any other length is an error.
Result<std::string> hmacSha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac,
           &len) == nullptr ||
      len != kMacSize) {
    return Error::New("token signing failed");
  }
  return std::string(reinterpret_cast<const char*>(mac), len);
}

const std::string& encodedHeader() {
  // Built once; ordered_json keeps "alg" before "typ", so every token starts with the same bytes.
  static const std::string header = [] {
    nlohmann::ordered_json h;
    h["alg"] = "HS256";
    h["typ"] = "JWT";
    return Base64UrlEncode(EncodeJson(h));
  }();
  return header;
}

} // namespace

std::string Base64UrlEncode(std::string_view data) {
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  // Leftover bytes are zero-filled on the right and only characters carrying data are written:
  // "Ma" gives v = 0x4D6100, indexes 19, 22, 4, so "TWE" with no padding.
  if (rest == 1) {
    unsigned v = byte(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
  } else if (rest == 2) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

Result<std::string> Base64UrlDecode(std::string_view text) {
  // A lone trailing character carries only 6 bits, less than one byte, so lengths of the form 4k+1
  // can never be valid.
  if (text.size() % 4 == 1) return Error::New("illegal base64url data: bad length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = decodeChar(c);
    if (v < 0) return Error::New("illegal base64url data: bad character");
    // Each character adds 6 bits and a byte is emitted once 8 are pending, so at most 12 bits are
    // ever held and the 24-bit mask keeps all of them.
    acc = (acc << 6 | static_cast<unsigned>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // The bits left over after the last full byte must be zero, so every byte string has exactly
  // one accepted encoding.
  if ((acc & ((1u << bits) - 1)) != 0) return Error::New("illegal base64url data: stray bits");
  // Reached only when the leftover bits are zero: "TWE" decodes to "Ma", while "TWF" leaves the 2
  // bits 01 and is refused.
  return out;
}

// ordered_json keeps the members in the order below, so the payload bytes follow that order.
nlohmann::ordered_json ClaimsJson(const TokenClaims& claims) {
  nlohmann::ordered_json c;
  c["name"] = claims.Name;
  c["clientId"] = claims.ClientId;
  c["mode"] = claims.Mode;
  c["expiry"] = claims.Expiry;
  return c;
}

Result<std::string> SignToken(const nlohmann::ordered_json& claims, std::string_view key) {
  std::string signingInput = encodedHeader() + "." + Base64UrlEncode(EncodeJson(claims));
  auto mac = hmacSha256(key, signingInput);
  if (!mac) return mac.error();
  return signingInput + "." + Base64UrlEncode(*mac);
}

Result<nlohmann::ordered_json> VerifyToken(std::string_view token, std::string_view key) {
  size_t first = token.find('.');
  if (first == std::string_view::npos) return Error::New("token is malformed");
  // Exactly two dots are required; a missing or a third one makes the token malformed.
  size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return Error::New("token is malformed");

  auto header = Base64UrlDecode(token.substr(0, first));
  if (!header) return Error::Wrap("token header: ", header.error());
  auto headerJson = ParseJson(*header);
  if (!headerJson || !headerJson->is_object()) return Error::New("token header is malformed");
  // Only HS256 is accepted: this refuses "none" and any attempt to switch algorithms.
  auto alg = headerJson->find("alg");
  // Only "alg" is read from the header; other members such as "typ" are not checked.
  if (alg == headerJson->end() || !alg->is_string() || alg->get<std::string>() != "HS256")
    return Error::New("token signing method is not HS256");

  auto signature = Base64UrlDecode(token.substr(second + 1));
  if (!signature) return Error::Wrap("token signature: ", signature.error());
  // The MAC is recomputed over the first two parts exactly as received, not re-encoded, so any
  // change to their characters breaks the match.
  auto expected = hmacSha256(key, token.substr(0, second));
  if (!expected) return expected.error();
  if (signature->size() != expected->size() ||
      CRYPTO_memcmp(signature->data(), expected->data(), expected->size()) != 0) {
    return Error::New("token signature is invalid");
  }

  // The claims are decoded only after the signature matched, so unsigned data never reaches the
  // JSON parser.
  auto payload = Base64UrlDecode(token.substr(first + 1, second - first - 1));
  if (!payload) return Error::Wrap("token claims: ", payload.error());
  auto claims = ParseJson(*payload);
  if (!claims || !claims->is_object()) return Error::New("token claims are malformed");
  return std::move(*claims);
}

Result<std::string> CheckClaims(const nlohmann::ordered_json& claims, int64_t nowMs) {
  auto expiry = claims.find("expiry");
  if (expiry == claims.end() || !expiry->is_string()) return Error::New("token expiry missing");
  const auto& text = expiry->get_ref<const std::string&>();
  int64_t expiryMs = 0;
  const char* end = text.data() + text.size();
  // from_chars takes an optional minus sign but no plus sign, spaces or trailing text: "12a" stops
  // at 'a' and is refused.
  auto [ptr, ec] = std::from_chars(text.data(), end, expiryMs);
  if (text.empty() || ec != std::errc() || ptr != end) return Error::New("token expiry invalid");
  // An expiry equal to nowMs already counts as expired: "1000" fails at nowMs 1000.
  if (expiryMs <= nowMs) return Error::New("token expired");
  auto clientId = claims.find("clientId");
  if (clientId == claims.end() || !clientId->is_string())
    return Error::New("token client id missing");
  return clientId->get<std::string>();
}

} // namespace agent::web
