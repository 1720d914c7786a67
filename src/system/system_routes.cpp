// The routes of the system manager: /api/sys (device) and /api/net (network configuration).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <ctime>

#include "core/build_info.hpp"
#include "core/fs_utils.hpp"
#include "core/http_answer.hpp"
#include "core/json_writer.hpp"
#include "core/net_utils.hpp"
#include "core/utils.hpp"
#include "model/measurements.hpp"
#include "system/system_manager_internal.hpp"
#include "web/auth_handler.hpp"
#include "web/json_reply.hpp"
#include "web/router.hpp"

namespace agent {
namespace {

// Time limit for the reboot and timesync commands run through the system-control script.
constexpr int kControlTimeoutSec = 5;

// Built once. Each of these errors joins ErrCommandFailure with a specific text.
const Error& errInvalidConfiguration() {
  static const Error e = Join(ErrCommandFailure(), Error::New("invalid configuration"));
  return e;
}
const Error& errCommandNotAvailable() {
  static const Error e = Join(ErrCommandFailure(), Error::New("command not available"));
  return e;
}

// Lowercases byte by byte through unsigned char, so a control command matches in any case;
// "ReBoot" selects reboot.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Go's strconv.ParseInt(text, 10, 64).
Result<int64_t> parseInt64(const std::string& text) {
  // Accepts one optional sign followed only by decimal digits. "", "+", " 1" and "1x" are invalid
  // syntax, and every error text starts with the quoted input.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  const std::string prefix = "strconv.ParseInt: parsing \"" + text + "\": ";
  if (digits.empty() || end != digits.data() + digits.size() || ec == std::errc::invalid_argument)
    return Error::New(prefix + "invalid syntax");
  // The magnitude is parsed unsigned so that the negative limit can be 2^63.
  // "-9223372036854775808" gives INT64_MIN, while "9223372036854775808" is out of range.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || v > limit)
    return Error::New(prefix + "value out of range");
  // 0 - v wraps in unsigned arithmetic, and the conversion back gives the negative value; v = 5
  // gives -5.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// "2024-09-26T04:39:25Z" for a time in Unix milliseconds; empty when the year has no four-digit
// form.
std::string rfc3339Utc(int64_t unixMs) {
  // Floors toward minus infinity for negative times. -1 ms gives (-1 - 999) / 1000 = -1 second,
  // which is 23:59:59 on the last day of 1969, not the epoch itself.
  time_t sec = static_cast<time_t>(unixMs >= 0 ? unixMs / 1000 : (unixMs - 999) / 1000);
  std::tm tm{};
  // Years outside 0..9999 do not fit the four-digit layout, so they yield the empty string, which
  // handleTimeSync treats as out of range.
  if (gmtime_r(&sec, &tm) == nullptr || tm.tm_year + 1900 > 9999 || tm.tm_year + 1900 < 0)
    return "";
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The part of a client's file name after its last "/".
std::string baseName(const std::string& name) {
  // Only "/" is treated as a separator: "a/b/../x.tar" gives "x.tar", and a name ending in "/"
  // gives the empty string, which the caller rejects.
  size_t slash = name.find_last_of('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Writes data to path by way of a new file in the same directory that is then renamed over it:
// whatever stands at path (a file, a symbolic link) is replaced, never followed or written to.
Error replaceFile(const std::string& path, const std::string& data) {
  // mkstemp fills in the six X characters in place, so tmpl then holds the temporary file's real
  // name, used for cleanup and for rename.
  std::string tmpl = path + ".XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Error::New("open " + path + ": " + ErrnoText(errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    // Interrupted writes are retried, a short write continues from off, and a write of zero bytes
    // counts as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmpl.c_str());
      return Error::New("write " + path + ": " + ErrnoText(e));
    }
    off += static_cast<size_t>(n);
  }
  // close can report a deferred write error, so a failing close discards the file instead of
  // renaming it.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Error::New("close " + path + ": " + ErrnoText(e));
  }
  // rename replaces the target in one step within a file system, so a reader sees either the old
  // file or the complete new one.
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Error::New("rename " + path + ": " + ErrnoText(e));
  }
  return Error();
}

// A failure handed to the web server's own error answer: 500 with the error's text.
void replyServerError(web::Response& res, const Error& err) { res.Text(500, err.Text()); }

} // namespace

// /sys/version, /sys/mode and /sys/monitor need no auth; the other /sys routes take auth one by
// one. Use is called before the /net routes are added, so every one of them gets auth.
void SystemManager::RegisterRoutes(web::RouterGroup& api, web::AuthHandler& auth) {
  web::RouterGroup sys = api.Group("/sys");
  sys.Get("/version", [this](web::Request& q, web::Response& r) { handleVersion(q, r); });
  sys.Get("/mode", [this](web::Request& q, web::Response& r) { handleMode(q, r); });
  sys.Get("/monitor", [this](web::Request& q, web::Response& r) { handleMonitor(q, r); });
  sys.Get("/info", {auth}, [this](web::Request& q, web::Response& r) { handleInfo(q, r); });
  sys.Post("/update", {auth}, [this](web::Request& q, web::Response& r) { handleUpdate(q, r); });
  sys.Post("/control", {auth}, [this](web::Request& q, web::Response& r) { handleControl(q, r); });

  web::RouterGroup net = api.Group("/net");
  net.Use(auth);
  net.Get("/interface", [this](web::Request& q, web::Response& r) { handleInterfaces(q, r); });
  net.Get("/config", [this](web::Request& q, web::Response& r) { handleGetConfig(q, r); });
  net.Post("/config", [this](web::Request& q, web::Response& r) { handleSetConfig(q, r); });
  net.Delete("/iface/:iface",
             [this](web::Request& q, web::Response& r) { handleDeleteConfig(q, r); });
}

void SystemManager::handleVersion(web::Request&, web::Response& res) {
  res.Json(200, EncodeStringValueObject({BuildVersion()}));
}

void SystemManager::handleMode(web::Request&, web::Response& res) {
  res.Json(200, EncodeStringValueObject({state_.Mode}));
}

// The lock is held across the file read, so concurrent first requests read the file only once. A
// missing or invalid file stores an empty list that is never re-read. A valid file with no
// commands leaves monitor_ null, so it is read again on the next request and answered with null.
void SystemManager::handleMonitor(web::Request&, web::Response& res) {
  std::lock_guard lk(mu_);
  if (!monitor_) {
    auto text = ReadWholeFile(JoinPath(state_.AppDirs.Service, "monitor.json"));
    Result<MonitorInfo> info =
        text ? DecodeJson<MonitorInfo>(*text) : Result<MonitorInfo>(text.error());
    if (!info) {
      log_.Error("", {{"error", Join(Error::New("monitor info unavailable"), info.error())}});
      monitor_.emplace(); // not read again
    } else {
      for (const auto& c : info->Line.Commands) {
        if (!monitor_) monitor_.emplace();
        monitor_->push_back({c.Name, c.Duration});
      }
    }
  }
  web::ReplyJson(res, monitor_ ? ToJson(*monitor_) : Json(nullptr));
}

// Copies the shared state under the lock, then runs the slower network scan outside it. A scan
// error is logged and answered with an empty network list, not a failure.
void SystemManager::handleInfo(web::Request&, web::Response& res) {
  SystemState st;
  std::optional<WifiLinkData> wifi;
  {
    std::lock_guard lk(mu_);
    st = sysState_;
    st.IperfVersion = iperfVer_;
    wifi = wifiLink_;
  }
  // CurrentTime is stamped when the request is answered, not when the state was read.
  st.CurrentTime = UnixMilliSecondAndTime().UnixMilli;
  Json network = Json::array();
  auto scan = ScanNetwork(DefaultNetInterfaceReader(), runner_,
                          netCfgMgr_->GetInterfacesBySelectPriority());
  if (!scan)
    log_.Error("network scan error", {{"error", scan.error()}});
  else
    for (const auto& a : *scan)
      network.push_back(a);
  Json summary = Json::object();
  summary["state"] = ToJson(st);
  summary["wifi"] = wifi ? ToJson(*wifi) : Json(nullptr);
  summary["network"] = std::move(network);
  web::ReplyJson(res, summary);
}

// Takes the first part named "update" that has a file name. It is stored under /tmp by its base
// name and checked by the software-update script along with the service directory. Success
// requests a shutdown and answers 200.
void SystemManager::handleUpdate(web::Request& req, web::Response& res) {
  auto form = req.MultipartForm();
  if (!form) return replyServerError(res, form.error());
  const web::FormPart* file = nullptr;
  for (const auto& p : *form)
    if (p.name == "update" && !p.fileName.empty()) {
      file = &p;
      break;
    }
  if (!file) return res.Text(400, "update file not detected");

  // "." and ".." are rejected because "/tmp/." and "/tmp/.." name directories, not a file.
  const std::string name = baseName(file->fileName);
  if (name.empty() || name == "." || name == "..")
    return replyServerError(res, Error::New("invalid update file name " + file->fileName));
  const std::string path = "/tmp/" + name;
  if (Error err = replaceFile(path, file->data)) return replyServerError(res, err);

  const auto& sys = state_.Settings.System;
  // Runs under a background context, so only the configured timeout can stop the script, not the
  // request.
  CommandOutput out = runner_.ExecCancellableCommandWithTimeout(
      Context::Background(), static_cast<int>(sys.SoftwareUpdateTimeoutSec),
      {sys.SoftwareUpdateScript, path, state_.AppDirs.Service});
  if (out.err) {
    log_.Error("verify update failed", {{"error", out.err},
                                        {"timeout", sys.SoftwareUpdateTimeoutSec},
                                        {"script", sys.SoftwareUpdateScript},
                                        {"serviceDir", state_.AppDirs.Service}});
    return replyServerError(res, Error::New("invalid update"));
  }
  log_.Info("stopping application for system update", {{"file", path}});
  state_.Shutdown->RequestShutdown("SYSMAN", "system update");
  res.Status(200);
}

// data must be decimal Unix milliseconds. It is refused when it does not parse, is earlier than
// the build time, or falls in a year outside 0..9999. A refusal is logged and answered as invalid
// configuration; otherwise the script receives the RFC 3339 UTC text.
Error SystemManager::handleTimeSync(const std::string& cmd, const std::string& data) {
  auto ms = parseInt64(data);
  Error invalid;
  std::string text;
  if (!ms) {
    invalid = ms.error();
  } else {
    const auto build = BuildTime();
    // An unknown build time (time_point::min) becomes INT64_MIN, so no parsed value is ever
    // earlier than it.
    const int64_t buildMs =
        build == std::chrono::system_clock::time_point::min()
            ? INT64_MIN
            : std::chrono::duration_cast<std::chrono::milliseconds>(build.time_since_epoch())
                  .count();
    text = rfc3339Utc(*ms);
    if (*ms < buildMs)
      invalid = Error::New("cannot set time prior to system build");
    else if (text.empty())
      invalid = Error::New("time out of range");
  }
  if (invalid) {
    log_.Warn("invalid timestamp", {{"error", invalid}, {"cmd", cmd}, {"data", data}});
    return errInvalidConfiguration();
  }
  log_.Debug("extracted new system time", {{"time", *ms}});
  log_.Info("executing system control command", {{"cmd", cmd}});
  // systemCommand logs the script's own error; the client sees only ErrCommandFailure.
  if (systemCommand(Context::Background(), kControlTimeoutSec, {"timesync", text}))
    return ErrCommandFailure();
  return Error();
}

// cmd is matched in any case, but the logs keep it as sent. web::ReplyStatus turns the resulting
// error, or its absence, into the answer.
void SystemManager::handleControl(web::Request& req, web::Response& res) {
  const std::string cmd = req.Query("cmd");
  const std::string data = req.Query("data");
  const std::string name = lower(cmd);
  Error err;
  if (name == "reboot") {
    log_.Info("executing system control command", {{"cmd", cmd}});
    if (systemCommand(Context::Background(), kControlTimeoutSec, {"reboot"}))
      err = ErrCommandFailure();
  } else if (name == "timesync") {
    err = handleTimeSync(cmd, data);
  } else {
    log_.Warn("unhandled command provided", {{"cmd", cmd}, {"data", data}});
    err = errCommandNotAvailable();
  }
  web::ReplyStatus(res, err);
}

// The names come in the same order as GetInterfacesBySelectPriority, lowest SelectPriority first.
void SystemManager::handleInterfaces(web::Request&, web::Response& res) {
  Json names = Json::array();
  for (const auto& n : netCfgMgr_->GetInterfacesBySelectPriority())
    names.push_back(n);
  web::ReplyJson(res, names);
}

void SystemManager::handleGetConfig(web::Request&, web::Response& res) {
  web::ReplyJson(res, ToJson(netCfgMgr_->GetNetworkConfig()));
}

namespace {
// Success gives 200, a fixed error gives 500 with its text, and anything else gives 400 with the
// message meant for the client.
void replyConfigure(web::Response& res, const NetConfigureResult& r) {
  if (r.success) return res.Status(200);
  if (r.err) return res.Text(500, r.err.Text());
  res.Text(400, r.message);
}
} // namespace

// A body that fails to decode is answered with 500 through replyServerError, not 400.
void SystemManager::handleSetConfig(web::Request& req, web::Response& res) {
  auto update = DecodeJson<ConfigurableInterfaceCommon>(req.body);
  if (!update) return replyServerError(res, update.error());
  replyConfigure(res, netCfgMgr_->SetNetworkConfig(*update));
}

void SystemManager::handleDeleteConfig(web::Request& req, web::Response& res) {
  // The :iface path segment is passed on unchanged as the interface name.
  replyConfigure(res, netCfgMgr_->DeleteNetworkConfig(req.Param("iface")));
}

} // namespace agent
