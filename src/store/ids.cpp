/*
 * Makes record identifiers. NewUuid builds a version 4 UUID from OpenSSL's random bytes and throws
 * if they cannot be had. NewId joins five letters from a per-thread generator with the current
 * Unix milliseconds.
 */
#include "store/ids.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <random>
#include <stdexcept>

#include "core/utils.hpp"

namespace agent {

std::string NewUuid() {
  std::array<uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
    throw std::runtime_error("system random source failed");
  // Masking keeps the low random bits and sets the version nibble and variant bits the UUID format
  // requires.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40); // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80); // RFC 4122 variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); i++) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0f];
  }
  return out;
}

std::string NewId() {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // Being thread_local, the generator needs no lock and is seeded once per thread.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, 51);
  std::string out;
  for (int i = 0; i < 5; i++)
    out += letters[pick(gen)];
  // Two ids made in the same millisecond differ only in their letters, which have 52^5
  // combinations.
  return out + std::to_string(UnixMilliSecondAndTime().UnixMilli);
}

} // namespace agent
