/*
 * Takes one Wi-Fi link reading by running the link script on the configured interface under a
 * timeout and the caller's context, then parsing its output. NewLinkProvider accepts only the
 * "direct" mode and compiles the expression set that each reading reuses.
 */
#include "wifilink/direct_wifi.hpp"

#include <algorithm>
#include <cctype>

#include "core/utils.hpp"

namespace agent {

WifiLinkResult DirectWifi::GetLink(const Context& ctx) {
  WifiLinkResult r;
  r.Mode = GetName();
  r.TsStart = UnixMilliSecondAndTime().UnixMilli;
  CommandOutput out = runner_.ExecCancellableCommandWithTimeout(
      ctx, static_cast<int>(settings_.TimeoutSec), {settings_.LinkScript, settings_.Interface});
  r.TsEnd = UnixMilliSecondAndTime().UnixMilli;
  // On failure Success stays false and Link keeps its default values.
  if (out.err) {
    r.Message = "link data unavailable: " + out.err.Text();
    return r;
  }
  r.Success = true;
  r.Link.Interface = settings_.Interface;
  // The midpoint of the run, e.g. a start of 1000 and an end of 1400 give 1200.
  r.Link.Ts = (r.TsStart + r.TsEnd) / 2;
  ParseWifiLinkReport(*re_, out.output, r.Link);
  return r;
}

Result<std::shared_ptr<LinkProvider>> NewLinkProvider(const WifiLinkSettings& settings,
                                                      ProcessRunner& runner) {
  std::string mode = settings.Mode;
  // "DIRECT" is accepted; the error message keeps the mode as configured.
  std::transform(mode.begin(), mode.end(), mode.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (mode != "direct") return Error::New("unsupported wifi link mode " + settings.Mode);
  auto re = NewWifiRegexSet();
  if (!re) return re.error();
  return std::shared_ptr<LinkProvider>(std::make_shared<DirectWifi>(settings, *re, runner));
}

} // namespace agent
