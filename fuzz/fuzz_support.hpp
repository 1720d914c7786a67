#pragma once
// Helpers shared by the fuzz targets: a log core that formats every entry at every level but
// writes nothing, so that logging code runs under the sanitizers without flooding the output.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/logger.hpp"

namespace agent::fuzz {

class NullLogCore final : public LogCore {
public:
  NullLogCore() : LogCore(Level::Debug, false) {}
  void Write(Level, std::string_view line) override { written_ += line.size(); }

private:
  size_t written_ = 0;
};

// Installs the null core as the process-wide one; call from LLVMFuzzerInitialize, before any
// component takes its logger.
inline void QuietLogs() { SetGlobalLogCore(std::make_shared<NullLogCore>()); }

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

} // namespace agent::fuzz
