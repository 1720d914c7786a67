/*
 * Manages one configuration file per network interface in a working directory. Each request first
 * runs a copy script that refreshes the directory. It then reads files back with regular
 * expressions or writes new ones from templates, and a change ends by running an apply script with
 * a timeout. The list of interfaces comes from fixed settings, and a file's name joins the
 * interface's config priority, its name and a tag. Setting a gateway on one interface also
 * rewrites every other interface's file that still holds a gateway, with that gateway cleared.
 * workMu_ serialises whole requests, and listMu_ guards the interface list and its cached priority
 * order.
 */
#include "system/net_config_manager.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>

#include "core/fs_utils.hpp"
#include "core/logger.hpp"
#include "core/net_utils.hpp"
#include "core/utils.hpp"

namespace agent {
namespace {

// Seconds the runner allows the apply script before it stops waiting.
constexpr int kApplyTimeoutSec = 25;

// Captures the interface name, the address listed under "addresses:" and the label text after it;
// [\s\S]* crosses line breaks that '.' would not.
constexpr const char* kIfaceExpr = "(?:wifis|ethernets):\\s*(?P<iface>\\S*):[\\s\\S]*addresses:"
                                   "[\\s-]*(?P<address>\\S*):\\s*label: (?P<alias>.*)";
// The password group is optional, so a file for an open network yields an empty psk.
constexpr const char* kAccessPointExpr =
    "access-points:\\n.*\"(?P<ap>.*)\":[\\s\\S]*hidden: (?P<hidden>.*)"
    "(?:[\\s\\S]*password: \"(?P<psk>.*)\")?";
// A "#DG#" ahead of the via line marks the gateway as disabled, and the loader then reports no
// gateway.
constexpr const char* kGatewayExpr = "(?P<disabled>#DG#)?.*via: (?P<gw>\\S*)";

// The three expressions that read a file back, compiled once.
struct ConfigRegexes {
  std::unique_ptr<RE2> iface = CompileRegex(kIfaceExpr);
  std::unique_ptr<RE2> accessPoint = CompileRegex(kAccessPointExpr);
  std::unique_ptr<RE2> gateway = CompileRegex(kGatewayExpr);
};

const ConfigRegexes& configRegexes() {
  // A function-local static is compiled on first use, and the language makes that initialisation
  // thread-safe.
  static const ConfigRegexes re;
  return re;
}

// A template whose placeholders are replaced in the template's own text only: a value that has
// been put in is never searched again, so a value that happens to contain a placeholder is
// written as it stands and cannot take the place of a later one.
class TemplateText {
public:
  // The whole text starts as a single template part that can still be searched.
  explicit TemplateText(std::string text) { parts_.push_back({std::move(text), true}); }

  void ReplaceFirst(const std::string& key, const std::string& value) { replace(key, value, 1); }
  void ReplaceAll(const std::string& key, const std::string& value) {
    replace(key, value, std::string::npos);
  }
  std::string Text() const {
    std::string out;
    for (const auto& p : parts_)
      out += p.text;
    return out;
  }

private:
  struct Part {
    std::string text;
    bool fromTemplate;
  };
  // Splits the first searchable part holding key around it and inserts the value as a part that is
  // never searched; limit caps the count. Example: "a^X^b^X^" with ReplaceAll("^X^","v") gives
  // parts "a","v","b^X^", then "a","v","b","v","".
  void replace(const std::string& key, const std::string& value, size_t limit) {
    size_t done = 0;
    for (size_t i = 0; i < parts_.size() && done < limit; i++) {
      if (!parts_[i].fromTemplate) continue;
      size_t pos = parts_[i].text.find(key);
      if (pos == std::string::npos) continue;
      std::string after = parts_[i].text.substr(pos + key.size());
      parts_[i].text.resize(pos);
      parts_.insert(parts_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    {Part{value, false}, Part{std::move(after), true}});
      done++;
      // Steps over the value part; the loop's own increment then lands on the remainder, so a
      // second key in the same text is found there.
      i++; // continue in the text after the value
    }
  }
  std::vector<Part> parts_;
};

// Go's strconv.ParseBool.
std::optional<bool> parseBool(const std::string& s) {
  // Only these exact spellings count: " true" or "yes" give nullopt.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

bool isIpAddress(const std::string& text) {
  // Sized for an IPv6 address, which also holds the smaller IPv4 form.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// True when the text can stand between double quotation marks on one line of a YAML file.
bool quotable(const std::string& text) {
  for (unsigned char c : text)
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

// What a file holds, as read back.
struct LoadedConfig {
  ConfigurableInterfaceCommon common;
  std::string alias;
};

struct LoadOutcome {
  std::optional<LoadedConfig> cfg;
  Error err;
  // Lets the caller log a file that does not exist as routine rather than as a failure.
  bool missing = false; // the file does not exist
};

// A change to write: the values and the settings entry they are written for.
struct NetConfigUpdate {
  ConfigurableInterfaceCommon common;
  NetworkConfigInterface entry;
};

class NetConfigManager final : public NetConfigurator {
public:
  NetConfigManager(NetworkConfigSettings cfg, std::string workDir, ProcessRunner& runner)
      : cfg_(std::move(cfg)), workDir_(std::move(workDir)), runner_(runner),
        log_(GetLogger("NETCFG")) {}

  std::vector<ConfigurableInterface> GetNetworkConfig() override;
  NetConfigureResult SetNetworkConfig(const ConfigurableInterfaceCommon& update) override;
  NetConfigureResult DeleteNetworkConfig(const std::string& name) override;
  std::vector<std::string> GetInterfacesBySelectPriority() override;

private:
  // Returns a copy, so callers can loop over it without holding listMu_ while they run scripts and
  // read files.
  std::vector<NetworkConfigInterface> interfaces() {
    std::lock_guard lk(listMu_);
    return cfg_.Interfaces;
  }
  std::string fileName(const NetworkConfigInterface& e) const {
    // Example: priority 10 and interface "wlan0" give "<workDir>/10-wlan0-<tag>.yaml".
    return JoinPath(workDir_, std::to_string(e.ConfigPriority) + "-" + e.Interface + "-" +
                                  kNetConfigTag + ".yaml");
  }
  Error copyCurrentConfig();
  Error applyConfig();
  LoadOutcome loadInterfaceConfig(const NetworkConfigInterface& e);
  Error writeInterfaceConfig(const NetConfigUpdate& u);
  Error removeInterfaceConfig(const NetworkConfigInterface& e);
  std::string validate(const ConfigurableInterfaceCommon& u, const NetworkConfigInterface& e) const;
  NetConfigureResult synchronize(bool infoOnSuccess);

  NetworkConfigSettings cfg_; // Interfaces guarded by listMu_, the rest fixed
  const std::string workDir_;
  ProcessRunner& runner_;
  Logger log_;

  std::mutex listMu_;                      // guards cfg_.Interfaces, ifacePriority_, ordered_
  std::vector<std::string> ifacePriority_; // names in select priority
  // Set once GetInterfacesBySelectPriority has sorted the list and filled ifacePriority_.
  bool ordered_ = false;

  // Held for the whole of each read or change, so that one request's copy, write and apply
  // steps never interleave with another's. Taken before listMu_, never inside it.
  std::mutex workMu_;
};

Error NetConfigManager::copyCurrentConfig() {
  // Refreshes the working directory from the current system configuration; the error is logged
  // here and also returned.
  CommandOutput out = runner_.ExecCancellableCommand(
      Context::Background(), {cfg_.CopyCurrentConfigScript, workDir_, kNetConfigTag});
  if (out.err) log_.Error("network config copy failed", {{"error", out.err}});
  return out.err;
}

Error NetConfigManager::applyConfig() {
  // Bounded by kApplyTimeoutSec, unlike the copy script.
  CommandOutput out = runner_.ExecCancellableCommandWithTimeout(
      Context::Background(), kApplyTimeoutSec, {cfg_.ApplyConfigScript, workDir_, kNetConfigTag});
  if (out.err)
    log_.Error("apply network config failed",
               {{"error", out.err}, {"script", cfg_.ApplyConfigScript}});
  return out.err;
}

LoadOutcome NetConfigManager::loadInterfaceConfig(const NetworkConfigInterface& e) {
  LoadOutcome o;
  const std::string path = fileName(e);
  struct stat st {};
  // A file that does not exist sets missing but still returns an error and no config.
  if (::stat(path.c_str(), &st) != 0) {
    o.missing = errno == ENOENT;
    o.err = Error::New("stat " + path + ": " + ErrnoText(errno));
    return o;
  }
  auto text = ReadWholeFile(path);
  if (!text) {
    o.err = Error::Wrap("unable to read file ", text.error());
    return o;
  }
  const auto& re = configRegexes();
  LoadedConfig c;
  auto base = MatchRegexMultiple(re.iface.get(), *text, {"iface", "address", "alias"});
  // A field whose expression does not match stays empty; a non-match does not fail the load.
  if (!base.empty()) {
    c.common.Name = base["iface"];
    c.common.CIDR = base["address"];
    c.alias = base["alias"];
  }
  auto gw = MatchRegexMultiple(re.gateway.get(), *text, {"disabled", "gw"});
  // Gateway ends up empty both when no via line matches and when the line is marked disabled.
  if (!gw.empty()) c.common.Gateway = gw["disabled"].empty() ? gw["gw"] : "";
  if (e.IsWifi) {
    auto ap = MatchRegexMultiple(re.accessPoint.get(), *text, {"ap", "hidden", "psk"});
    c.common.SSID = ap["ap"];
    c.common.PSK = ap["psk"];
    const std::string hidden = ap["hidden"];
    // A value that does not parse leaves SSIDHidden at its default and only warns, using the error
    // text of Go's strconv.ParseBool.
    if (auto b = parseBool(hidden))
      c.common.SSIDHidden = *b;
    else
      log_.Warn("unable to parse wifi config hidden state",
                {{"value", hidden},
                 {"error", "strconv.ParseBool: parsing \"" + hidden + "\": invalid syntax"}});
  }
  o.cfg = std::move(c);
  return o;
}

Error NetConfigManager::writeInterfaceConfig(const NetConfigUpdate& u) {
  const auto& e = u.entry;
  const auto& v = u.common;
  // Ethernet has its own template; Wi-Fi takes the PSK template when a key is given and the open
  // one otherwise.
  const std::string& tmplPath = !e.IsWifi        ? cfg_.EthTemplate
                                : !v.PSK.empty() ? cfg_.WlanPskTemplate
                                                 : cfg_.WlanOpenTemplate;
  auto tmpl = ReadWholeFile(tmplPath);
  if (!tmpl) return tmpl.error();
  TemplateText t(std::move(*tmpl));
  // Each placeholder is replaced once, in the order of these calls; a value containing a
  // placeholder such as "^APKEY^" stays literal.
  t.ReplaceFirst("^IFACE^", e.Interface);
  t.ReplaceFirst("^IPADDRESS^", v.CIDR);
  t.ReplaceFirst("^ALIAS^", e.Alias);
  // Without a gateway, its placeholder and the "#DG#" markers stay in the text, and the loader
  // reads those marked lines as no gateway.
  if (!v.Gateway.empty()) {
    t.ReplaceFirst("^GATEWAY^", v.Gateway);
    // Each marker becomes four spaces, which turns the marked gateway lines on.
    t.ReplaceAll("#DG#", "    ");
  }
  if (e.IsWifi) {
    t.ReplaceFirst("^APNAME^", v.SSID);
    t.ReplaceFirst("^HIDDEN^", v.SSIDHidden ? "true" : "false");
    if (!v.PSK.empty()) t.ReplaceFirst("^APKEY^", v.PSK);
  }
  const std::string text = t.Text();
  const std::string path = fileName(e);
  log_.Debug("writing configuration file",
             {{"length", text.size()}, {"file", path}, {"interface", e.Interface}});
  // The file may carry a Wi-Fi key: readable by the agent's user only.
  return WriteFileWithMode(path, text, 0600);
}

Error NetConfigManager::removeInterfaceConfig(const NetworkConfigInterface& e) {
  const std::string path = fileName(e);
  struct stat st {};
  // lstat rather than stat, so a dangling symlink is removed instead of being treated as absent.
  if (::lstat(path.c_str(), &st) != 0) {
    // Deleting a config that was never written counts as success.
    if (errno == ENOENT) return Error();
    return Error::New("lstat " + path + ": " + ErrnoText(errno));
  }
  if (::unlink(path.c_str()) != 0) return Error::New("remove " + path + ": " + ErrnoText(errno));
  return Error();
}

// An empty string means the update is valid; any other text is a message for the caller, not an
// Error.
std::string NetConfigManager::validate(const ConfigurableInterfaceCommon& u,
                                       const NetworkConfigInterface& e) const {
  if (u.Name.empty() || u.CIDR.empty()) return "invalid remote config, missing Interface or CIDR";
  if (auto c = ConvertFromIPv4CIDR(u.CIDR); !c) return c.error().Text() + " (" + u.CIDR + ")";
  if (!u.Gateway.empty() && !isIpAddress(u.Gateway)) return "invalid default gateway " + u.Gateway;
  if (e.IsWifi) {
    if (u.SSID.empty()) return "invalid wifi SSID " + u.SSID;
    // The PSK may be empty here: an empty key passes this check and selects the open template.
    if (!quotable(u.SSID) || !quotable(u.PSK))
      return "invalid wifi SSID or key, quotation marks, backslashes and control characters are "
             "not allowed";
  }
  return "";
}

NetConfigureResult NetConfigManager::synchronize(bool infoOnSuccess) {
  log_.Debug("synchronizing configuration");
  // applyConfig has already logged the script's error; the caller gets only a generic one.
  if (applyConfig()) return {false, "", Error::New("unable to apply configuration change")};
  if (infoOnSuccess)
    log_.Info("synchronization complete");
  else
    log_.Debug("synchronization complete");
  return {true, "", Error()};
}

std::vector<ConfigurableInterface> NetConfigManager::GetNetworkConfig() {
  std::lock_guard work(workMu_);
  (void)copyCurrentConfig(); // logged; the files there are read all the same
  std::vector<ConfigurableInterface> out;
  for (const auto& e : interfaces()) {
    ConfigurableInterface ci;
    LoadOutcome o = loadInterfaceConfig(e);
    // An interface with no readable file is still listed, with only its name and alias filled in.
    if (!o.cfg) {
      if (o.missing)
        log_.Debug("no stored config", {{"interface", e.Interface}});
      else
        log_.Error("config load failure", {{"error", o.err}, {"interface", e.Interface}});
      ci.Name = e.Interface;
      ci.Alias = e.Alias;
    } else {
      // Mismatches only warn; the values come back as the file holds them.
      if (o.cfg->common.Name != e.Interface)
        log_.Warn("interface mismatch",
                  {{"expected", e.Interface}, {"actual", o.cfg->common.Name}});
      if (o.cfg->alias != e.Alias)
        log_.Warn("alias mismatch", {{"expected", e.Alias}, {"actual", o.cfg->alias}});
      // Copies all the common fields into ci's base part in one assignment.
      static_cast<ConfigurableInterfaceCommon&>(ci) = o.cfg->common;
      ci.Alias = o.cfg->alias;
    }
    // Example: "Wifi (wlan0)".
    ci.Display = (e.IsWifi ? "Wifi (" : "Ethernet (") + e.Interface + ")";
    ci.IsWifi = e.IsWifi;
    out.push_back(std::move(ci));
  }
  return out;
}

NetConfigureResult NetConfigManager::SetNetworkConfig(const ConfigurableInterfaceCommon& update) {
  std::lock_guard work(workMu_);
  // Unlike GetNetworkConfig, a failed copy stops the change before any file is touched.
  if (copyCurrentConfig()) return {false, "", Error::New("unable to retrieve current config")};
  log_.Info("processing network configuration update", {{"interface", update.Name}});

  bool matched = false;
  std::vector<NetConfigUpdate> queue;
  for (const auto& e : interfaces()) {
    if (e.Interface == update.Name) {
      matched = true;
      // On a validation failure the message comes back with an empty Error, and nothing is
      // written.
      if (std::string msg = validate(update, e); !msg.empty()) return {false, msg, Error()};
      log_.Info("updating configuration", {{"interface", e.Interface}});
      queue.push_back({update, e});
      continue;
    }
    // Only one interface holds the default gateway: a new one clears the others'.
    if (update.Gateway.empty()) continue;
    // Other interfaces are read only when the update sets a gateway; files that cannot be read are
    // skipped.
    LoadOutcome o = loadInterfaceConfig(e);
    if (!o.cfg || o.cfg->common.Gateway.empty()) continue;
    log_.Debug("found current default gateway",
               {{"interface", e.Interface}, {"gateway", o.cfg->common.Gateway}});
    // The other interface's file is rewritten from its loaded values with only the gateway
    // removed; its alias comes from the settings, not from the file.
    NetConfigUpdate u{o.cfg->common, e};
    u.common.Gateway.clear();
    queue.push_back(std::move(u));
  }
  // Checked after the loop, so an unknown name may still have caused other files to be read,
  // though none is written.
  if (!matched) return {false, "Invalid interface id", Error()};
  if (queue.empty()) return {false, "no changes applied", Error()};

  log_.Debug("interface config updates required", {{"count", queue.size()}});
  // Files are written one at a time; a failure stops the loop, leaving earlier files written and
  // nothing applied.
  for (const auto& u : queue) {
    if (Error err = writeInterfaceConfig(u)) {
      log_.Error("remote configuration storage failed",
                 {{"error", err}, {"interface", u.entry.Interface}});
      return {false, "", Error::New("failed to write configuration")};
    }
  }
  return synchronize(true);
}

NetConfigureResult NetConfigManager::DeleteNetworkConfig(const std::string& name) {
  // Checked before workMu_ is taken, so an empty name returns without waiting.
  if (name.empty()) return {false, "Missing interface name", Error()};
  std::lock_guard work(workMu_);
  if (copyCurrentConfig()) return {false, "", Error::New("unable to retrieve current config")};
  std::optional<NetworkConfigInterface> entry;
  for (const auto& e : interfaces())
    if (e.Interface == name) {
      entry = e;
      break;
    }
  if (!entry) return {false, "Interface Id not found", Error()};
  log_.Info("removing configuration", {{"interface", name}});
  // A file that is already gone is not an error, so deleting twice still reaches the apply step.
  if (Error err = removeInterfaceConfig(*entry)) {
    log_.Error("delete network config failed", {{"error", err}});
    return {false, "", Error::New("unable to remove current config")};
  }
  return synchronize(false);
}

std::vector<std::string> NetConfigManager::GetInterfacesBySelectPriority() {
  std::lock_guard lk(listMu_);
  // The sort reorders cfg_.Interfaces in place, so later calls to interfaces() also see the list
  // in select order.
  if (!ordered_) {
    auto& list = cfg_.Interfaces;
    // stable_sort keeps the settings order among equal priorities: a, b and c with priorities 2, 1
    // and 2 give b, a, c.
    if (list.size() > 1)
      std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return a.SelectPriority < b.SelectPriority;
      });
    for (const auto& e : list)
      ifacePriority_.push_back(e.Interface);
    ordered_ = true;
  }
  return ifacePriority_;
}

} // namespace

Result<std::shared_ptr<NetConfigurator>> CreateNetConfigManager(const AppState& state,
                                                                ProcessRunner& runner) {
  // The files live in an "rconf" subdirectory of the data directory; if it cannot be created, no
  // manager is made.
  auto dir = CreateSubDirectory(state.AppDirs.Data, "rconf");
  if (!dir) return dir.error();
  // Returned as the NetConfigurator interface, since the concrete class is local to this file.
  return std::shared_ptr<NetConfigurator>(
      std::make_shared<NetConfigManager>(state.Settings.System.Network, *dir, runner));
}

} // namespace agent
