#pragma once
// Command-line flags, the settings file "agent.json", the resolved directories and the mode file.
// All of it is read once at start and never changes afterwards.
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"

namespace agent {

struct AppFlags {
  bool Version = false;
  std::string LogLevel;
  std::string LogDir;
  bool Console = false;
  bool TimeStamp = false; // accepted and kept; changes nothing in the output
  std::string SettingsFile;
  std::string AppDir;
  std::string ServiceDir;
};

// The outcome of parsing the command line.
struct FlagParse {
  enum class Outcome { Ok, Help, Invalid, Missing } outcome = Outcome::Ok;
  AppFlags flags;
  std::string message; // the parser's or the required-flag message
};

// Parses the arguments after the program name with the usual single/double-dash rules:
// "-name value", "-name=value", bare bool flags and "-name=true|false"; parsing stops at the
// first non-flag argument or after "--". Then checks the required flags.
FlagParse ParseAppFlags(const std::vector<std::string>& args);
// The usage listing of all flags with their help texts.
std::string FlagUsage(const std::string& program);

// GetAppFlags: parses the process arguments; "appdir is required" / "svcdir is required".
Result<AppFlags> GetAppFlags(const std::vector<std::string>& args);

using APP_MODE = std::string; // "prb", "rsp", or "unknown" before the mode file is read

struct AppDirectories {
  std::string Service;
  std::string App;
  std::string Data;
  std::string Scripts;
  std::string Templates;
  std::string Web;
};

struct WebServerSettings {
  bool Secure = false;
  int64_t Port = 0;
  // The credentials used while no valid stored credentials exist, and the fixed prefix of the
  // token signing key. Deployments set their own; the defaults apply when a key is missing.
  std::string DefaultUser = "admin";
  std::string DefaultPassword = "admin";
  std::string TokenKeyPrefix = "Tk7#rQ2pX";
};

struct WifiLinkSettings {
  std::string Mode;
  int64_t RefreshFreqSec = 0;
  std::string Interface;
  std::string LinkScript;
  int64_t TimeoutSec = 0;
};

struct WifiScanSettings {
  std::string Mode;
  std::string Interface;
  std::string ScanScript;
  int64_t TimeoutSec = 0;
};

struct NetworkConfigInterface {
  bool IsWifi = false;
  std::string Interface;
  std::string Alias;
  int64_t ConfigPriority = 0;
  int64_t SelectPriority = 0;
};

struct NetworkConfigSettings {
  std::string ApplyConfigScript;
  std::string CopyCurrentConfigScript;
  std::string EthTemplate;
  std::string WlanPskTemplate;
  std::string WlanOpenTemplate;
  std::vector<NetworkConfigInterface> Interfaces;
};

struct SystemSettings {
  std::string WifiLogScript;
  std::string SystemControlScript;
  std::string SoftwareUpdateScript;
  std::string StateRefreshScript;
  int64_t SoftwareUpdateTimeoutSec = 0;
  NetworkConfigSettings Network;
};

struct L3Settings {
  int64_t TOS = 0;
  int64_t Size = 0;
  float Interval = 0;
};

struct L4Settings {
  int64_t IntervalBufferMs = 0;
  int64_t ConnectTimeoutMs = 0;
  int64_t ReserveTimeoutMs = 0;
};

struct AnalysisSettings {
  L3Settings L3;
  L4Settings L4;
};

struct L4ServerSettings {
  int64_t RefreshEndpointSec = 0;
  int64_t DynamicServerCheckSec = 0;
  std::string ProcessListFlags;
  std::string DefaultInterface;
  int64_t MaxSecondary = 0;
};

struct DebugLogSettings {
  bool Override = false;
  bool Socket = false;
  bool Timer = false;
  bool WifiLink = false;
  bool System = false;
};

// Session exports: KeyFile names a file of exactly 32 bytes, the export encryption key (absolute,
// or relative to the application directory); empty: "export.key" in the data directory, made
// on first use.
struct ExportSettings {
  std::string KeyFile;
};

struct AppSettings {
  WebServerSettings Web;
  WifiLinkSettings WifiLink;
  WifiScanSettings WifiScan;
  SystemSettings System;
  AnalysisSettings Analysis;
  L4ServerSettings L4Server;
  DebugLogSettings DebugLog;
  ExportSettings Export;
};

// Decodes the settings JSON: keys in any letter case, unknown keys ignored, null leaves the zero
// value; a value of the wrong JSON type fails with the decoder's message.
Result<AppSettings> DecodeSettings(std::string_view json);

// Loads the settings file (the "settings" flag, else <appdir>/agent.json), keeps only the
// configured interfaces the device has, resolves the directories and puts every script and
// template setting under the scripts and templates directories.
Result<AppSettings> LoadSettings(const AppFlags& flags,
                                 const std::vector<std::string>& deviceInterfaces);

// The directories resolved by the last LoadSettings.
AppDirectories ResolveDirectories(const AppFlags& flags);
const AppDirectories& LoadedAppDirectories();

// Reads the first line of <svcdir>/.mode: "prb" or "rsp".
Result<APP_MODE> ReadApplicationMode(const std::string& serviceDirFlag);
// InitApplicationMode: reads the mode file and records the mode process-wide.
Error InitApplicationMode(const std::string& serviceDirFlag);
// The recorded mode; "unknown" until InitApplicationMode succeeded.
const APP_MODE& ApplicationMode();

} // namespace agent
