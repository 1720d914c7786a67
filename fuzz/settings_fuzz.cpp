// Feeds arbitrary bytes to the settings decoder: it must answer with settings or an error, never
// crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = agent::DecodeSettings(text);
  if (settings.ok()) {
    // Touch the decoded lists so that a broken element decode would show up.
    for (const auto& i : settings->System.Network.Interfaces)
      (void)i.Interface.size();
  } else {
    (void)settings.error().Text().size();
  }
  return 0;
}
