#pragma once
// Link providers: one reading of the Wi-Fi link. The "direct" provider runs the link script for
// the configured interface and reads its report.
#include <memory>
#include <string>

#include "core/context.hpp"
#include "core/process.hpp"
#include "core/result.hpp"
#include "core/settings.hpp"
#include "model/wifi_link.hpp"
#include "wifilink/wifi_link_parser.hpp"

namespace agent {

// Takes one reading of the Wi-Fi link.
class LinkProvider {
public:
  virtual ~LinkProvider() = default;
  // One reading, cancelled with ctx. A failed run gives Success false and its message.
  virtual WifiLinkResult GetLink(const Context& ctx) = 0;
  virtual std::string GetName() const = 0;
};

// Runs `LinkScript Interface` (own process group, TimeoutSec limit) and parses what it printed.
// Holds no mutable state; GetLink may run on any thread.
class DirectWifi final : public LinkProvider {
public:
  DirectWifi(WifiLinkSettings settings, std::shared_ptr<const WifiRegexSet> re,
             ProcessRunner& runner)
      : settings_(std::move(settings)), re_(std::move(re)), runner_(runner) {}

  WifiLinkResult GetLink(const Context& ctx) override;
  std::string GetName() const override { return "direct"; }

private:
  WifiLinkSettings settings_;
  std::shared_ptr<const WifiRegexSet> re_;
  ProcessRunner& runner_;
};

// The provider named by the settings' mode (letter case ignored). Errors: "unsupported wifi link
// mode %v", "regex compilation failed".
Result<std::shared_ptr<LinkProvider>> NewLinkProvider(const WifiLinkSettings& settings,
                                                      ProcessRunner& runner);

} // namespace agent
