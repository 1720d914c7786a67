/*
 * Serialises nlohmann ordered_json values by hand and parses JSON text after repairing bad UTF-8.
 * EncodeJson walks the tree with encode, which sends numbers to appendDouble, binary values to
 * appendBase64, and every string and key through AppendJsonString. utf8SequenceLength is the one
 * UTF-8 rule shared by escaping, validation and repair.
 */
#include "core/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace agent {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the start of s, or 0 when its first byte does not begin
// one (overlong forms, surrogates and code points above U+10FFFF are invalid).
size_t utf8SequenceLength(std::string_view s) {
  // Every caller passes a non-empty view, because s[0] is read unchecked. cont bounds-checks the
  // later bytes, so a sequence cut off at the end of s counts as invalid.
  const auto b0 = static_cast<unsigned char>(s[0]);
  auto cont = [&](size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  if (b0 < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong forms, so the range begins at 0xC2. First bytes 0x80
  // to 0xC1 and 0xF5 and above fall through to 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0; // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && b1 >= 0x90) return 0; // above U+10FFFF
    return 4;
  }
  return 0;
}

// Writes a finite double as its shortest round-trip digits: in plain decimal notation (the
// digits padded with zeros, never the exact binary expansion) unless the magnitude is below
// 1e-6 or at least 1e21, where the exponent form is used with at least one exponent digit for
// negative exponents (1e-7) and two for positive ones (1e+21).
void appendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  // The scientific form carries the shortest round-trip digits; for example, 1234.5 becomes
  // "1.2345e+03".
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf)); // [-]d[.ddd]e(+|-)dd
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    const size_t n = sci.size();
    // Drops the leading zero of a two-digit negative exponent. "1e-07" has 'e', '-' and '0' four,
    // three and two places from its end, so it becomes "1e-" plus "7". "1e+21" and three-digit
    // exponents pass unchanged.
    if (sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out += sci.back();
    } else {
      out += sci;
    }
    return;
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c >= '0' && c <= '9') digits += c;
  int exp10 = 0;
  // A '+' is skipped but a '-' is kept, so from_chars reads the signed exponent: "1.25e-03" gives
  // -3.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  // For 1234.5: digits "12345", point 4, so the last branch writes "1234.5". For 0.00125: digits
  // "125", point -2, so the first branch writes "0.00" then "125". For 1e20, the middle branch
  // pads "1" with twenty zeros.
  const int point = exp10 + 1; // digits before the decimal point
  // The sign comes from signbit rather than the digits, so -0 is written "-0" and 0 is written
  // "0".
  if (std::signbit(v)) out += '-';
  const int nd = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= nd) {
    out += digits;
    out.append(static_cast<size_t>(point - nd), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
}

void appendBase64(std::string& out, const std::vector<std::uint8_t>& bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  // One leftover byte gives two characters and "=="; two leftover bytes give three characters and
  // "=".
  if (const size_t rest = bytes.size() - i; rest > 0) {
    uint32_t n = uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= uint32_t{bytes[i + 1]} << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  out += '"';
}

void encode(std::string& out, const nlohmann::ordered_json& v) {
  using Type = nlohmann::ordered_json::value_t;
  switch (v.type()) {
  case Type::null:
  case Type::discarded:
    out += "null";
    return;
  case Type::boolean:
    out += v.get<bool>() ? "true" : "false";
    return;
  case Type::number_integer:
    out += std::to_string(v.get<int64_t>());
    return;
  case Type::number_unsigned:
    out += std::to_string(v.get<uint64_t>());
    return;
  case Type::number_float:
    appendDouble(out, v.get<double>());
    return;
  case Type::string:
    AppendJsonString(out, v.get_ref<const std::string&>());
    return;
  case Type::binary:
    appendBase64(out, v.get_binary());
    return;
  case Type::array: {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      encode(out, e);
    }
    out += ']';
    return;
  }
  case Type::object: {
    out += '{';
    bool first = true;
    // ordered_json's items() keep insertion order, so keys come out in the order they were added.
    for (const auto& [key, e] : v.items()) {
      if (!first) out += ',';
      first = false;
      AppendJsonString(out, key);
      out += ':';
      encode(out, e);
    }
    out += '}';
    return;
  }
  }
}

// Replaces every byte that does not belong to a valid UTF-8 sequence with U+FFFD.
std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  // The spare bytes absorb a few replacements, each of which turns one byte into three.
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8SequenceLength(s.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8SequenceLength(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

} // namespace

// Unescaped runs are copied with one append each. start marks the first byte not yet copied, and
// every escape first flushes s[start, i).
void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0; // first byte not yet copied
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const char* esc = nullptr;
      switch (b) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\r':
        esc = "\\r";
        break;
      case '\t':
        esc = "\\t";
        break;
      default:
        break;
      }
      const bool unicodeEscape = b < 0x20 || b == '<' || b == '>' || b == '&';
      if (esc != nullptr || unicodeEscape) {
        out.append(s.substr(start, i - start));
        if (esc != nullptr) {
          out += esc;
        } else {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        }
        start = i + 1;
      }
      ++i;
      continue;
    }
    const size_t n = utf8SequenceLength(s.substr(i));
    if (n == 0) {
      out.append(s.substr(start, i - start));
      // Only the one offending byte is consumed, so the next byte is examined afresh.
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) end lines in JavaScript.
    if (n == 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.substr(start, i - start));
      out += "\\u202";
      out += kHex[static_cast<unsigned char>(s[i + 2]) & 0xF];
      start = i + n;
    }
    i += n;
  }
  out.append(s.substr(start));
  out += '"';
}

std::string EncodeJson(const nlohmann::ordered_json& value) {
  std::string out;
  encode(out, value);
  return out;
}

Result<nlohmann::ordered_json> ParseJson(std::string_view text) {
  std::string cleaned;
  // Only invalid input is copied. cleaned lives until the function returns, so the view text stays
  // valid while parsing.
  if (!validUtf8(text)) {
    cleaned = replaceInvalidUtf8(text);
    text = cleaned;
  }
  try {
    return nlohmann::ordered_json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // nlohmann reports parse failures as exceptions; they become an Error carrying the exception's
    // message.
    return Error::New(e.what());
  }
}

} // namespace agent
