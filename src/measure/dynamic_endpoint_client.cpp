#include "measure/dynamic_endpoint_client.hpp"

#include <fmt/format.h>

#include "core/json_writer.hpp"
#include "core/security_key.hpp"
#include "measure/measure_utils.hpp"

namespace agent::measure {
namespace {

constexpr const char* kJsonContentType = "application/json; charset=UTF-8";

} // namespace

DynamicEndpointClient::DynamicEndpointClient(std::shared_ptr<HttpsClient> client, std::string owner,
                                             int port)
    : log_(GetLogger("ARUN")), client_(std::move(client)), owner_(std::move(owner)), port_(port) {}

Result<std::string> DynamicEndpointClient::url(const Endpoint& ep, const std::string& path) const {
  // The address becomes the URL's host: nothing in it may change where the request goes.
  if (Error err = CheckUrlHost(ep.Address)) return err;
  return fmt::format("https://{}:{}/api/l4server/dynamic/{}", ep.Address, port_, path);
}

L4DynamicEndpointConfig DynamicEndpointClient::Check(const Endpoint& ep) const {
  if (ep.ApiKey.empty()) return {false, "missing api key"};
  log_.Debug("checking dynamic endpoint", {{"owner", owner_}});
  auto base = url(ep, "enabled");
  // An address rejected by url is logged but reported like a failed request, with an empty reason.
  if (!base) {
    log_.Error("failed to check dynamic endpoint", {{"error", base.error()}});
    return {false, ""};
  }
  // Owner (letters) and key (hexadecimal) need no escaping in a query.
  auto ans = client_->Get(
      fmt::format("{}?owner={}&key={}", *base, owner_, BadSecurityKey(owner_, ep.ApiKey)));
  if (!ans) {
    log_.Error("failed to check dynamic endpoint", {{"error", ans.error()}});
    return {false, ""};
  }
  // A status line arrived but the body broke off, so the partial body is not decoded.
  if (ans->ReadErr) return {false, "failed to read dynamic endpoint response"};
  auto cfg = DecodeJson<L4DynamicEndpointConfig>(ans->Body);
  // The HTTP status is only logged and never checked here; only the decoded body decides Enabled
  // and Reason.
  if (!cfg) return {false, "failed to parse dynamic endpoint response"};
  log_.Debug("dynamic endpoint check", {{"owner", owner_},
                                        {"status", ans->StatusText},
                                        {"enabled", cfg->Enabled},
                                        {"reason", cfg->Reason}});
  return *cfg;
}

Result<std::vector<L4DynamicEndpointInstance>>
DynamicEndpointClient::Reserve(const Endpoint& ep, int64_t count, int64_t durationSec) const {
  log_.Debug("reserving dynamic endpoint",
             {{"owner", owner_}, {"count", count}, {"duration", durationSec}});
  auto target = url(ep, "reserve");
  if (!target) return target.error();
  L4DynamicEndpointReservation req;
  req.ApiCheck = BadSecurityKey(owner_, ep.ApiKey);
  req.Owner = owner_;
  req.Count = count;
  req.DurationSec = durationSec;
  auto ans = client_->Post(*target, kJsonContentType, EncodeJson(ToJson(req)));
  if (!ans) return ans.error();
  if (ans->ReadErr) return ans->ReadErr;
  auto parsed = ParseJson(ans->Body);
  if (!parsed) return parsed.error();
  std::vector<L4DynamicEndpointInstance> out;
  // A JSON null answer means no instances were reserved and is not an error.
  if (parsed->is_null()) return out;
  if (!parsed->is_array())
    return Error::New("json: cannot unmarshal answer into []L4DynamicEndpointInstance");
  // Decoding stops at the first element that fails, and the elements already read are dropped with
  // it.
  for (const auto& item : *parsed) {
    L4DynamicEndpointInstance in;
    if (Error err = FromJson(item, in)) return err;
    out.push_back(std::move(in));
  }
  return out;
}

Error DynamicEndpointClient::Release(const Endpoint& ep) const {
  auto target = url(ep, "release");
  if (!target) return target.error();
  L4DynamicEndpointRelease req{BadSecurityKey(owner_, ep.ApiKey), owner_};
  auto ans = client_->Post(*target, kJsonContentType, EncodeJson(ToJson(req)));
  if (!ans) return ans.error();
  // ReadErr is empty when the body arrived whole, so a complete answer of any status counts as
  // success.
  return ans->ReadErr;
}

} // namespace agent::measure
