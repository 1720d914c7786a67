/*
 * Turns command-line arguments into AppFlags, decodes the JSON settings file into AppSettings, and
 * records the resolved directories and the application mode for later readers. Flags are looked up
 * in a fixed table whose setters fill AppFlags, and appdir and svcdir must both be present.
 * Settings are decoded by walking the JSON tree with overloaded decodeValue functions. Each record
 * type lists its keys through an AGENT_RECORD declaration, and a key matches exactly first and
 * then ignoring letter case. LoadSettings reads and decodes the file, keeps only the network
 * interfaces the device has, and puts the scripts or templates directory in front of each script
 * and template name. loadedMu guards the stored directories and mode.
 */
#include "core/settings.hpp"

#include <cfloat>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/fs_utils.hpp"

namespace agent {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// Flags

namespace {

// One command-line flag. Boolean flags carry setBool and leave setText null, and value flags do
// the reverse, so ParseAppFlags chooses the setter by isBool.
struct FlagDef {
  const char* name;
  bool isBool;
  const char* help;
  std::function<void(AppFlags&, const std::string&)> setText;
  std::function<void(AppFlags&, bool)> setBool;
};

// In the order the flags are registered.
const std::vector<FlagDef>& flagDefs() {
  // Built once, on first use. FlagUsage sorts the table by name, while ParseAppFlags scans it in
  // order without stopping, so a later entry with the same name would win.
  static const std::vector<FlagDef> defs = {
      {"version", true, "display version and quit", nullptr,
       [](AppFlags& f, bool v) { f.Version = v; }},
      {"console", true, "log to console/stdout", nullptr,
       [](AppFlags& f, bool v) { f.Console = v; }},
      {"log", false, "log level: debug, info, warn, error",
       [](AppFlags& f, const std::string& v) { f.LogLevel = v; }, nullptr},
      {"settings", false, "override app settings file",
       [](AppFlags& f, const std::string& v) { f.SettingsFile = v; }, nullptr},
      {"appdir", false, "application directory",
       [](AppFlags& f, const std::string& v) { f.AppDir = v; }, nullptr},
      {"svcdir", false, "service directory",
       [](AppFlags& f, const std::string& v) { f.ServiceDir = v; }, nullptr},
      {"logdir", false, "file logging directory",
       [](AppFlags& f, const std::string& v) { f.LogDir = v; }, nullptr},
      {"timestamp", true, "use unix timestamp in logs", nullptr,
       [](AppFlags& f, bool v) { f.TimeStamp = v; }},
  };
  return defs;
}

// Accepts only the twelve spellings listed here. Anything else, such as "yes" or "TrUe", returns
// false and leaves out unchanged.
bool parseBool(const std::string& s, bool& out) {
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto* y : yes)
    if (s == y) return out = true, true;
  for (auto* n : no)
    if (s == n) return out = false, true;
  return false;
}

} // namespace

// Reads flags from args and stops at the first argument that is not a flag, at a lone "-", or at
// "--"; later arguments are not read. A flag may have one or two dashes, and takes its value
// either as "name=value" or, for value flags, from the next argument. Example: {"-appdir",
// "/opt/a", "--svcdir=/srv", "x"} sets AppDir to "/opt/a" and ServiceDir to "/srv", then stops at
// "x".
FlagParse ParseAppFlags(const std::vector<std::string>& args) {
  FlagParse res;
  // Stores the outcome and message in res and returns a copy of it, so flags set before the
  // failing argument are still in the returned FlagParse.
  auto fail = [&](FlagParse::Outcome o, std::string msg) {
    res.outcome = o;
    res.message = std::move(msg);
    return res;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break; // "--" ends the flags
    }
    std::string name = arg.substr(dashes);
    // Names such as "---x" (from "---x") or "=v" (from "-=v") are rejected here, before the name
    // is split at '='.
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail(FlagParse::Outcome::Invalid, "bad flag syntax: " + arg);
    i++;
    bool hasValue = false;
    std::string value;
    // Only the first '=' splits the argument: "-log=a=b" gives the name "log" and the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const FlagDef* def = nullptr;
    for (const auto& d : flagDefs())
      if (name == d.name) def = &d;
    if (!def) {
      // help and h are not in the table, so they are recognised only after the lookup fails. They
      // end parsing with the Help outcome whatever follows them.
      if (name == "help" || name == "h") return fail(FlagParse::Outcome::Help, "");
      return fail(FlagParse::Outcome::Invalid, "flag provided but not defined: -" + name);
    }
    if (def->isBool) {
      // A boolean flag without "=value" means true. So "-console false" sets Console to true and
      // then stops at "false", which is not a flag.
      bool v = true;
      if (hasValue && !parseBool(value, v))
        return fail(FlagParse::Outcome::Invalid,
                    "invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      def->setBool(res.flags, v);
    } else {
      if (!hasValue) {
        if (i >= args.size())
          return fail(FlagParse::Outcome::Invalid, "flag needs an argument: -" + name);
        // The next argument is taken as it is, even when it starts with a dash: "-log -console"
        // sets LogLevel to "-console".
        value = args[i++];
      }
      def->setText(res.flags, value);
    }
  }
  // The required directories are checked only after every flag has been read, so a syntax error is
  // reported ahead of a missing directory.
  if (res.flags.AppDir.empty()) return fail(FlagParse::Outcome::Missing, "appdir is required");
  if (res.flags.ServiceDir.empty()) return fail(FlagParse::Outcome::Missing, "svcdir is required");
  return res;
}

// Flags are listed in alphabetical order through the map. Value flags are marked " string", and
// each help text goes on the next line after a tab.
std::string FlagUsage(const std::string& program) {
  std::map<std::string, const FlagDef*> sorted;
  for (const auto& d : flagDefs())
    sorted[d.name] = &d;
  std::string out = "Usage of " + program + ":\n";
  for (const auto& [name, d] : sorted) {
    out += "  -" + name;
    if (!d->isBool) out += " string";
    out += "\n    \t";
    out += d->help;
    out += "\n";
  }
  return out;
}

// Every outcome other than Ok, Help included, becomes an Error with the parse message; for Help
// that message is empty.
Result<AppFlags> GetAppFlags(const std::vector<std::string>& args) {
  FlagParse p = ParseAppFlags(args);
  if (p.outcome != FlagParse::Outcome::Ok) return Error::New(p.message);
  return p.flags;
}

// ---------------------------------------------------------------------------------------------
// Settings decoding: one declaration per record lists its keys; matching ignores letter case.

namespace {

struct DecodeState {
  Error first; // the first type error; decoding goes on so that all keys are visited
  // Example: the value 1.5 under "web" then "port" gives "json: cannot unmarshal number 1.5 into
  // field web.port of type int". At the top level the path is empty and the message says "value"
  // instead of a field.
  void typeError(const Json& v, const std::string& path, const char* type) {
    if (first) return;
    std::string what = v.type_name();
    if (v.is_number()) what = "number " + v.dump();
    std::string where = path.empty() ? "value" : "field " + path;
    first = Error::New("json: cannot unmarshal " + what + " into " + where + " of type " + type);
  }
};

// Specialised by AGENT_RECORD below. Decoding into a type that has no specialisation does not
// compile.
template <class T> struct Record; // Record<T>::fields() lists the keys of T

// key is the spelling used in the declaration. decode writes the JSON value into the member of S
// it was built for.
template <class S> struct FieldDecl {
  const char* key;
  std::function<void(const Json&, S&, const std::string&, DecodeState&)> decode;
};

// Each decodeValue overload leaves out unchanged on JSON null and on a type error, so the values
// already in the target object survive.
void decodeValue(const Json& v, bool& out, const std::string& path, DecodeState& st) {
  if (v.is_null()) return;
  if (!v.is_boolean()) return st.typeError(v, path, "bool");
  out = v.get<bool>();
}

void decodeValue(const Json& v, int64_t& out, const std::string& path, DecodeState& st) {
  if (v.is_null()) return;
  // Unsigned values above INT64_MAX are rejected rather than wrapped. Floating-point JSON such as
  // 3.0 is also rejected, because it is not an integer number.
  if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
    out = v.get<int64_t>();
    return;
  }
  st.typeError(v, path, "int");
}

void decodeValue(const Json& v, float& out, const std::string& path, DecodeState& st) {
  if (v.is_null()) return;
  if (!v.is_number()) return st.typeError(v, path, "float32");
  double d = v.get<double>();
  // A value whose magnitude exceeds FLT_MAX is a type error rather than being turned into an
  // infinite float.
  if (std::isinf(d) || std::fabs(d) > FLT_MAX) return st.typeError(v, path, "float32");
  out = static_cast<float>(d);
}

void decodeValue(const Json& v, std::string& out, const std::string& path, DecodeState& st) {
  if (v.is_null()) return;
  if (!v.is_string()) return st.typeError(v, path, "string");
  out = v.get<std::string>();
}

// Declared ahead of the vector overload so that lists of record types can call the record
// overload.
template <class T>
void decodeValue(const Json& v, T& out, const std::string& path, DecodeState& st);

// An array replaces the old contents of out. Each element is decoded into a value-initialised T,
// and errors in an element are reported under the list's own path, with no index.
template <class T>
void decodeValue(const Json& v, std::vector<T>& out, const std::string& path, DecodeState& st) {
  if (v.is_null()) return;
  if (!v.is_array()) return st.typeError(v, path, "list");
  out.clear();
  for (const auto& el : v) {
    T item{};
    decodeValue(el, item, path, st);
    out.push_back(std::move(item));
  }
}

// Compares byte by byte after tolower, so letter case folds only for single-byte characters;
// strings of different lengths never match.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

template <class T>
void decodeValue(const Json& v, T& out, const std::string& path, DecodeState& st) {
  if (v.is_null()) return;
  if (!v.is_object()) return st.typeError(v, path, Record<T>::name);
  const auto& fields = Record<T>::fields();
  // Keys are visited in document order. A key matches an exact declared key first, and otherwise
  // the first declared key that is equal ignoring case; for example "Port" decodes into
  // WebServerSettings::Port. When "port" and "PORT" both appear, the later one in the document
  // wins.
  for (const auto& [key, val] : v.items()) {
    const FieldDecl<T>* match = nullptr;
    for (const auto& f : fields)
      if (key == f.key) match = &f;
    if (!match)
      for (const auto& f : fields)
        if (equalFold(key, f.key)) {
          match = &f;
          break;
        }
    if (!match) continue; // unknown keys are ignored
    // The nested path uses the declared spelling of the key, not the spelling found in the JSON.
    match->decode(val, out, path.empty() ? match->key : path + "." + match->key, st);
  }
}

// Wraps a pointer to member in a decoder, so the member's type picks the decodeValue overload at
// compile time.
template <class S, class M> FieldDecl<S> field(const char* key, M S::*member) {
  return {key, [member](const Json& v, S& s, const std::string& path, DecodeState& st) {
            decodeValue(v, s.*member, path, st);
          }};
}

// Defines Record<T> with the type name used in error messages and a field list built once, on
// first use.
#define AGENT_RECORD(T, NAME, ...)                                                                 \
  template <> struct Record<T> {                                                                   \
    static constexpr const char* name = NAME;                                                      \
    static const std::vector<FieldDecl<T>>& fields() {                                             \
      static const std::vector<FieldDecl<T>> f = {__VA_ARGS__};                                    \
      return f;                                                                                    \
    }                                                                                              \
  };

// Declared keys differ in letter case between records, for example "Mode" and "port", but the
// matching ignores case so either spelling in the file decodes.
AGENT_RECORD(WebServerSettings, "WebServerSettings", field("secure", &WebServerSettings::Secure),
             field("port", &WebServerSettings::Port),
             field("defaultUser", &WebServerSettings::DefaultUser),
             field("defaultPassword", &WebServerSettings::DefaultPassword),
             field("tokenKeyPrefix", &WebServerSettings::TokenKeyPrefix))
AGENT_RECORD(WifiLinkSettings, "WifiLinkSettings", field("Mode", &WifiLinkSettings::Mode),
             field("RefreshFreqSec", &WifiLinkSettings::RefreshFreqSec),
             field("Interface", &WifiLinkSettings::Interface),
             field("LinkScript", &WifiLinkSettings::LinkScript),
             field("TimeoutSec", &WifiLinkSettings::TimeoutSec))
AGENT_RECORD(WifiScanSettings, "WifiScanSettings", field("Mode", &WifiScanSettings::Mode),
             field("Interface", &WifiScanSettings::Interface),
             field("ScanScript", &WifiScanSettings::ScanScript),
             field("TimeoutSec", &WifiScanSettings::TimeoutSec))
AGENT_RECORD(NetworkConfigInterface, "NetworkConfigInterface",
             field("IsWifi", &NetworkConfigInterface::IsWifi),
             field("Interface", &NetworkConfigInterface::Interface),
             field("Alias", &NetworkConfigInterface::Alias),
             field("ConfigPriority", &NetworkConfigInterface::ConfigPriority),
             field("SelectPriority", &NetworkConfigInterface::SelectPriority))
AGENT_RECORD(NetworkConfigSettings, "NetworkConfigSettings",
             field("ApplyConfigScript", &NetworkConfigSettings::ApplyConfigScript),
             field("CopyCurrentConfigScript", &NetworkConfigSettings::CopyCurrentConfigScript),
             field("EthTemplate", &NetworkConfigSettings::EthTemplate),
             field("WlanPskTemplate", &NetworkConfigSettings::WlanPskTemplate),
             field("WlanOpenTemplate", &NetworkConfigSettings::WlanOpenTemplate),
             field("Interfaces", &NetworkConfigSettings::Interfaces))
AGENT_RECORD(SystemSettings, "SystemSettings",
             field("WifiLogScript", &SystemSettings::WifiLogScript),
             field("SystemControlScript", &SystemSettings::SystemControlScript),
             field("SoftwareUpdateScript", &SystemSettings::SoftwareUpdateScript),
             field("StateRefreshScript", &SystemSettings::StateRefreshScript),
             field("SoftwareUpdateTimeoutSec", &SystemSettings::SoftwareUpdateTimeoutSec),
             field("Network", &SystemSettings::Network))
AGENT_RECORD(L3Settings, "L3Settings", field("TOS", &L3Settings::TOS),
             field("size", &L3Settings::Size), field("interval", &L3Settings::Interval))
AGENT_RECORD(L4Settings, "L4Settings", field("intervalBufferMs", &L4Settings::IntervalBufferMs),
             field("connectTimeoutMs", &L4Settings::ConnectTimeoutMs),
             field("reserveTimeoutMs", &L4Settings::ReserveTimeoutMs))
AGENT_RECORD(AnalysisSettings, "AnalysisSettings", field("l3", &AnalysisSettings::L3),
             field("l4", &AnalysisSettings::L4))
AGENT_RECORD(L4ServerSettings, "L4ServerSettings",
             field("refreshEndpointSec", &L4ServerSettings::RefreshEndpointSec),
             field("dynamicServerCheckSec", &L4ServerSettings::DynamicServerCheckSec),
             field("processListFlags", &L4ServerSettings::ProcessListFlags),
             field("defaultInterface", &L4ServerSettings::DefaultInterface),
             field("maxSecondary", &L4ServerSettings::MaxSecondary))
AGENT_RECORD(DebugLogSettings, "DebugLogSettings", field("override", &DebugLogSettings::Override),
             field("socket", &DebugLogSettings::Socket), field("timer", &DebugLogSettings::Timer),
             field("wifiLink", &DebugLogSettings::WifiLink),
             field("system", &DebugLogSettings::System))
AGENT_RECORD(ExportSettings, "ExportSettings", field("KeyFile", &ExportSettings::KeyFile))
AGENT_RECORD(AppSettings, "AppSettings", field("web", &AppSettings::Web),
             field("wifiLink", &AppSettings::WifiLink), field("wifiScan", &AppSettings::WifiScan),
             field("system", &AppSettings::System), field("analysis", &AppSettings::Analysis),
             field("l4Server", &AppSettings::L4Server), field("debugLog", &AppSettings::DebugLog),
             field("export", &AppSettings::Export))
#undef AGENT_RECORD

std::mutex loadedMu;
// Holds default-constructed directories until LoadSettings has run.
AppDirectories loadedDirs;         // guarded by loadedMu
// Stays "unknown" until InitApplicationMode succeeds.
APP_MODE recordedMode = "unknown"; // guarded by loadedMu

} // namespace

// A parse failure returns the JSON library's message. A top level that is not an object, such as
// "[]", gives a type error naming AppSettings, and a top-level null gives default AppSettings.
Result<AppSettings> DecodeSettings(std::string_view text) {
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  AppSettings out;
  DecodeState st;
  decodeValue(doc, out, "", st);
  if (st.first) return st.first;
  return out;
}

AppDirectories ResolveDirectories(const AppFlags& flags) {
  AppDirectories d;
  d.Service = AbsolutePath(flags.ServiceDir);
  d.App = AbsolutePath(flags.AppDir);
  d.Data = JoinPath(d.Service, "data");
  d.Scripts = JoinPath(d.App, "scripts");
  d.Templates = JoinPath(d.App, "templates");
  d.Web = JoinPath(d.App, "dist");
  return d;
}

const AppDirectories& LoadedAppDirectories() {
  std::lock_guard lk(loadedMu);
  return loadedDirs;
}

// Reads the file named by the settings flag, or agent.json in the app directory when that flag is
// empty. Read and decode errors are joined under a leading message of their own.
Result<AppSettings> LoadSettings(const AppFlags& flags,
                                 const std::vector<std::string>& deviceInterfaces) {
  std::string file =
      !flags.SettingsFile.empty() ? flags.SettingsFile : JoinPath(flags.AppDir, "agent.json");
  auto text = ReadWholeFile(file);
  if (!text.ok()) return Join(Error::New("settings file not found or not readable"), text.error());
  auto decoded = DecodeSettings(*text);
  if (!decoded.ok()) return Join(Error::New("settings from file not valid"), decoded.error());
  AppSettings s = std::move(decoded).value();

  // Keep only the configured interfaces that the device has (exact names); a later entry for
  // the same name replaces an earlier one.
  std::map<std::string, NetworkConfigInterface> byName;
  // Interfaces are deduplicated by exact name through a map, so the result is in name order rather
  // than file order. Example: entries eth1, wlan0, eth0 with the device list {eth0, wlan0} become
  // eth0, wlan0.
  for (auto& i : s.System.Network.Interfaces)
    byName[i.Interface] = i;
  s.System.Network.Interfaces.clear();
  for (auto& [name, i] : byName) {
    for (const auto& dev : deviceInterfaces)
      if (dev == name) {
        s.System.Network.Interfaces.push_back(i);
        break;
      }
  }

  // The directories come from the flags, not from the settings file, and are stored for
  // LoadedAppDirectories before the names below are joined.
  AppDirectories dirs = ResolveDirectories(flags);
  {
    std::lock_guard lk(loadedMu);
    loadedDirs = dirs;
  }
  // Each of the eight script names is joined to the scripts directory, and each of the three
  // template names below is joined to the templates directory.
  for (std::string* script :
       {&s.WifiLink.LinkScript, &s.WifiScan.ScanScript, &s.System.WifiLogScript,
        &s.System.SystemControlScript, &s.System.StateRefreshScript, &s.System.SoftwareUpdateScript,
        &s.System.Network.ApplyConfigScript, &s.System.Network.CopyCurrentConfigScript})
    *script = JoinPath(dirs.Scripts, *script);
  for (std::string* tmpl : {&s.System.Network.EthTemplate, &s.System.Network.WlanPskTemplate,
                            &s.System.Network.WlanOpenTemplate})
    *tmpl = JoinPath(dirs.Templates, *tmpl);
  return s;
}

// Only the first line of the file counts, and a trailing carriage return is dropped, so "rsp\r\n"
// gives "rsp". An empty file, a first line of 64 KiB or more, and any value other than prb or rsp
// each return an error; an empty first line counts as an unsupported mode.
Result<APP_MODE> ReadApplicationMode(const std::string& serviceDirFlag) {
  std::string path = JoinPath(serviceDirFlag, ".mode");
  auto text = ReadWholeFile(path);
  if (!text.ok()) return Error::Wrap("mode file " + path + " unavailable, ", text.error());
  const std::string& t = *text;
  if (t.empty()) return Error::New("mode file " + path + " scanned no data");
  constexpr size_t kMaxLine = 64 * 1024;
  // Without a newline, substr with npos takes the whole text as the line.
  size_t nl = t.find('\n');
  std::string line = t.substr(0, nl);
  if (line.size() >= kMaxLine)
    return Error::Wrap("mode file " + path + " scan error ", Error::New("token too long"));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line == "prb" || line == "rsp") return APP_MODE(line);
  return Error::New("mode file " + path + " unsupported mode " + line);
}

// The mode is recorded only on success; after a failure the earlier value stays.
Error InitApplicationMode(const std::string& serviceDirFlag) {
  auto mode = ReadApplicationMode(serviceDirFlag);
  if (!mode.ok()) return mode.error();
  std::lock_guard lk(loadedMu);
  recordedMode = *mode;
  return Error();
}

const APP_MODE& ApplicationMode() {
  std::lock_guard lk(loadedMu);
  return recordedMode;
}

} // namespace agent
