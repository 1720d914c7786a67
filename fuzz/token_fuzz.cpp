// Feeds arbitrary bytes to token verification, as any client can send them, and checks that a
// token signed over fuzzed claims verifies back to the same claims.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "web/token.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string key = "Tk7#rQ2pXabcdefghijklmnop";
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto verified = agent::web::VerifyToken(text, key);
  if (verified.ok()) (void)agent::web::CheckClaims(*verified, 0);

  auto claims = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!claims.is_discarded() && claims.is_object()) {
    auto token = agent::web::SignToken(claims, key);
    if (token.ok()) {
      auto back = agent::web::VerifyToken(*token, key);
      if (!back.ok() || *back != claims) std::abort();
    }
  }
  return 0;
}
