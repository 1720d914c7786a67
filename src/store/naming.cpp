/*
 * Turns record and field names into snake-case table and column names, and pluralises table names
 * with a few fixed English rules. The character tests cover ASCII only, so any other byte passes
 * through unchanged and never starts a new word.
 */
#include "store/naming.hpp"

namespace agent {
namespace {

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char toLower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

std::string SnakeCase(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  for (size_t i = 0; i < name.size(); i++) {
    const char c = name[i];
    if (isUpper(c) && i > 0) {
      const char prev = name[i - 1];
      const bool nextLower = i + 1 < name.size() && isLower(name[i + 1]);
      // Example "HTTPServer": at 'S' the previous 'P' is upper case and 'e' follows, so the result
      // is "http_server".
      if (isLower(prev) || isDigit(prev) || (isUpper(prev) && nextLower)) out += '_';
    }
    out += toLower(c);
  }
  return out;
}

std::string Plural(std::string_view name) {
  std::string out(name);
  if (out.empty()) return out;
  const char last = out.back();
  if (last == 's') return out;
  if (last == 'y' && out.size() >= 2) {
    const char before = out[out.size() - 2];
    const bool vowel =
        before == 'a' || before == 'e' || before == 'i' || before == 'o' || before == 'u';
    if (!vowel) {
      out.pop_back();
      return out + "ies";
    }
  }
  return out + "s";
}

} // namespace agent
