/*
 * Implements the shared helpers declared in core/utils.hpp. Float reading checks the sign, the inf
 * and nan words and the hex form by hand, passes the rest to std::from_chars, and uses
 * magnitudeOrder to turn an out-of-range result into either an overflow error or a zero.
 * Named-group extraction looks each name up in the compiled expression's table and indexes the
 * capture array that firstMatch fills. Directory creation first makes the path absolute against
 * the working directory, then creates each missing prefix from the root down.
 */
#include "core/utils.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "core/fs_utils.hpp"
#include "core/socket_message.hpp"

namespace agent {

namespace {

// parent/child made absolute against the working directory and lexically cleaned (no ".",
// no resolvable "..", no trailing separator).
Result<std::string> absoluteChildPath(const std::string& parent, const std::string& child) {
  // An already absolute join is returned as is, so the working directory is read only for relative
  // results.
  const std::string joined = JoinPath(parent, child);
  if (!joined.empty() && joined[0] == '/') return joined;
  char cwd[4096];
  // The fixed buffer makes getcwd fail on working directories longer than 4095 bytes, which
  // surfaces here as an error.
  if (::getcwd(cwd, sizeof cwd) == nullptr) return Error::New("getwd: " + ErrnoText(errno));
  return JoinPath(cwd, joined);
}

// Creates path and its missing parents. The error names the directory that could not be made.
Error mkdirAll(const std::string& path) {
  struct stat st {};
  // An existing directory succeeds at once. An existing non-directory is reported as ENOTDIR
  // without trying to create anything.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::New("mkdir " + path + ": " + ErrnoText(ENOTDIR));
  }
  // Each separator and the end of the string marks a prefix to create. For "/a/b" the prefixes are
  // "/a" at pos 2 and "/a/b" at pos 4. Starting at 1 skips the root "/".
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos < path.size() && path[pos] != '/') continue;
    const std::string dir = path.substr(0, pos);
    if (::mkdir(dir.c_str(), 0777) == 0) continue;
    const int err = errno;
    // EEXIST can come from a prefix that already existed or from a concurrent creator. Only a
    // directory lets the walk go on.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return Error::New("mkdir " + dir + ": " + ErrnoText(ENOTDIR));
    }
    // Any other errno, and EEXIST when the follow-up stat fails, stops at the first prefix that
    // could not be made.
    return Error::New("mkdir " + dir + ": " + ErrnoText(err));
  }
  return {};
}

// Text in double quotes with control characters escaped, for parse error messages.
std::string quote(std::string_view s) {
  // For example, a, tab, b becomes "a\tb" in quotes, and byte 0x01 becomes \x01.
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      // Bytes 0x80 and above are copied unchanged; only C0 controls and DEL are hex-escaped.
      if (c < 0x20 || c == 0x7F) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  out += '"';
  return out;
}

// Only a is folded to lower case, so b must already be lower case, as the literals passed in are.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

// Decimal order of magnitude of a number text (digits, optional point, optional exponent)
// that the reader found out of range: >= 0 means too large, < 0 too small.
long magnitudeOrder(std::string_view s) {
  // The sign has already been stripped by the caller. Worked example: "123.4e5" gives a mantissa
  // of "123.4", point 3 and first 0, so order 2, plus 5, which returns 7. "0.001e-400" gives order
  // -3 and exponent -400, which returns -403.
  const size_t e = std::min(s.find_first_of("eE"), s.size());
  const std::string_view mant = s.substr(0, e);
  const size_t point = std::min(mant.find('.'), mant.size());
  const size_t first = mant.find_first_of("123456789");
  // A mantissa without a nonzero digit is zero, which can only underflow, hence -1.
  if (first == std::string_view::npos) return -1;
  long order =
      first < point ? static_cast<long>(point - first - 1) : -static_cast<long>(first - point);
  long exp = 0;
  bool neg = false;
  // A '+' in the exponent is skipped, and the exponent stops growing at 1000000 so huge exponents
  // cannot overflow long.
  for (size_t j = e + 1; j < s.size(); ++j) {
    if (s[j] == '-')
      neg = true;
    else if (s[j] >= '0' && s[j] <= '9' && exp < 1000000)
      exp = exp * 10 + (s[j] - '0');
  }
  return order + (neg ? -exp : exp);
}

template <class F> Result<double> parseFloatAs(std::string_view text) {
  const std::string prefix = "strconv.ParseFloat: parsing " + quote(text) + ": ";
  const auto syntaxError = [&] { return Error::New(prefix + "invalid syntax"); };
  std::string_view s = text;
  bool negative = false, signed_ = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    signed_ = true;
    s.remove_prefix(1);
  }
  if (s.empty()) return syntaxError();
  // Case-insensitive inf or infinity takes the sign. A signed nan is refused below.
  if (equalsIgnoreCase(s, "inf") || equalsIgnoreCase(s, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  if (equalsIgnoreCase(s, "nan")) {
    if (signed_) return syntaxError();
    return std::numeric_limits<double>::quiet_NaN();
  }
  F value{};
  std::from_chars_result res{};
  // std::from_chars in hex mode takes no "0x" prefix, so it is stripped. A binary exponent p is
  // required, so "0x1A" alone is a syntax error.
  const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (hex) {
    s.remove_prefix(2);
    if (s.find_first_of("pP") == std::string_view::npos) return syntaxError();
    res = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::hex);
  } else {
    // Only digits, one point and an exponent: the reader would accept "nan(...)" forms too.
    if (s.find_first_not_of("0123456789.eE+-") != std::string_view::npos) return syntaxError();
    // With F = float, the 32-bit range applies: "1e39" is out of range for float even though
    // double could hold it.
    res = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  }
  // Trailing unread characters, such as "1.5.2" stopping after "1.5", make the whole text invalid.
  if (res.ptr != s.data() + s.size()) return syntaxError();
  if (res.ec == std::errc::result_out_of_range) {
    // Hex results out of range are always errors. Decimal ones are errors only when their order is
    // 0 or above (overflow); smaller ones underflow to a signed zero.
    if (hex || magnitudeOrder(s) >= 0) return Error::New(prefix + "value out of range");
    return negative ? -0.0 : 0.0; // too small: rounds to zero
  }
  if (res.ec != std::errc()) return syntaxError();
  const double d = static_cast<double>(value);
  return negative ? -d : d;
}

} // namespace

Result<std::string> CreateSubDirectory(const std::string& parent, const std::string& child) {
  // Both failure paths wrap the cause behind a message naming the inputs or the absolute path.
  auto path = absoluteChildPath(parent, child);
  if (!path)
    return Error::Wrap("unable to determine child directory '" + child + "' of '" + parent + "' ",
                       path.error());
  if (Error err = mkdirAll(*path))
    return Error::Wrap("unable to create directory '" + *path + "' ", err);
  return *path;
}

UnixMilliAndTime UnixMilliSecondAndTime() {
  const auto now = std::chrono::system_clock::now();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Both values come from one clock reading, so they always agree.
  return {static_cast<int64_t>(ms), now};
}

std::unique_ptr<RE2> CompileRegex(std::string_view pattern) {
  RE2::Options opts;
  // Latin-1 lets every byte match as one character whatever its UTF-8 validity. Compile errors are
  // not logged; the caller only sees nullptr.
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return nullptr;
  return re;
}

namespace {

// The groups of the first match of re in data (index 0: the whole match); empty on no match.
std::vector<re2::StringPiece> firstMatch(const RE2& re, std::string_view data) {
  // Slot 0 receives the whole match; RE2 numbers the capturing groups from 1.
  std::vector<re2::StringPiece> groups(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
  const re2::StringPiece text(data.data(), data.size());
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, groups.data(),
                static_cast<int>(groups.size())))
    return {};
  return groups;
}

std::string groupText(const re2::StringPiece& g) {
  // A group that took no part in the match has null data, which is distinguished here to return
  // empty text.
  return g.data() == nullptr ? std::string() : std::string(g.data(), g.size());
}

} // namespace

std::string MatchRegex(const RE2* re, std::string_view data, std::string_view groupName) {
  if (re == nullptr || groupName.empty()) return {};
  const auto& names = re->NamedCapturingGroups();
  // The name is resolved before matching, so an unknown name costs no match attempt.
  const auto it = names.find(std::string(groupName));
  if (it == names.end()) return {};
  const auto groups = firstMatch(*re, data);
  if (groups.empty()) return {};
  return groupText(groups[static_cast<size_t>(it->second)]);
}

std::map<std::string, std::string> MatchRegexMultiple(const RE2* re, std::string_view data,
                                                      const std::vector<std::string>& groupNames) {
  std::map<std::string, std::string> out;
  if (re == nullptr) return out;
  const auto groups = firstMatch(*re, data);
  if (groups.empty()) return out;
  const auto& names = re->NamedCapturingGroups();
  for (const auto& name : groupNames) {
    const auto it = names.find(name);
    // Names that are not groups of re are left out of the table rather than mapped to empty text.
    if (it != names.end()) out[name] = groupText(groups[static_cast<size_t>(it->second)]);
  }
  return out;
}

double RoundFloat(int places, double value) {
  // Returning early keeps a negative zero's sign. Example: places 2 and 3.14159 give
  // round(314.159) = 314, which is 3.14. Negative places round to tens: -1 and 125 give 13, which
  // is 130.
  if (value == 0) return value;
  const double ratio = std::pow(10.0, places);
  return std::round(value * ratio) / ratio;
}

Result<double> RoundParseFloat(std::string_view text, int bitSize, int places) {
  // Any bitSize other than 32 reads as 64-bit.
  auto v = bitSize == 32 ? parseFloatAs<float>(text) : parseFloatAs<double>(text);
  if (!v) return v.error();
  return RoundFloat(places, *v);
}

std::string RandomString(size_t n) {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // The 52 letters are a-z at indices 0 to 25 and A-Z at 26 to 51.
  constexpr unsigned kLetters = sizeof letters - 1; // 52
  // Bytes at or above 208 (4 * 52) are dropped so that every letter is equally likely.
  constexpr unsigned kLimit = 256 / kLetters * kLetters;
  std::string out;
  out.reserve(n);
  unsigned char buf[64];
  while (out.size() < n) {
    // Random bytes are drawn 64 at a time until n accepted letters exist. For n = 0 the loop never
    // runs.
    if (RAND_bytes(buf, sizeof buf) != 1) {
      // Without a working random source no identifier or key may be produced.
      std::fputs("fatal: the cryptographic random source failed\n", stderr);
      std::abort();
    }
    for (unsigned char b : buf) {
      if (b >= kLimit) continue;
      // Example: byte 100 maps to 100 % 52 = 48, which is 'W'.
      out += letters[b % kLetters];
      // Unused bytes left in the buffer are discarded.
      if (out.size() == n) break;
    }
  }
  return out;
}

const RE2& NonAlphanumericRegex() {
  // The function-local static is compiled once, and its initialisation is thread-safe per the
  // language rules.
  static const std::unique_ptr<RE2> re = CompileRegex("[^a-zA-Z0-9]+");
  return *re;
}

SocketMessage NewGlobalSocketMessage(std::string msgType, nlohmann::ordered_json data) {
  SocketMessage m;
  // ClientId is left at its default, which addresses the message to every client.
  m.Message.MsgType = std::move(msgType);
  m.Message.Data = std::move(data);
  m.Message.Ts = UnixMilliSecondAndTime().UnixMilli;
  return m;
}

} // namespace agent
