/*
 * Implements the shared, immutable error value: an empty Error is nil, and a set one holds text
 * plus a list of cause errors. Wrap and Join build chains whose text already includes the causes'
 * text. Is walks those causes recursively using SameAs, so each sentinel below can be found
 * through any amount of wrapping.
 */
#include "core/error.hpp"

namespace agent {

namespace {
const std::string& emptyText() {
  static const std::string empty;
  return empty;
}
const std::vector<Error>& noCauses() {
  static const std::vector<Error> none;
  return none;
}
} // namespace

Error Error::New(std::string text) {
  return Error(std::make_shared<const Data>(Data{std::move(text), {}}));
}

Error Error::Wrap(std::string prefix, const Error& cause) {
  // Wrapping nil gives a plain error with only the prefix: Wrap("read: ", Error()) has the text
  // "read: " and no causes.
  if (!cause) return New(std::move(prefix));
  std::string text = std::move(prefix);
  text += cause.Text();
  return Error(std::make_shared<const Data>(Data{std::move(text), {cause}}));
}

Error Error::WithCauses(std::string text, std::vector<Error> causes) {
  std::vector<Error> kept;
  for (auto& c : causes)
    if (c) kept.push_back(std::move(c));
  return Error(std::make_shared<const Data>(Data{std::move(text), std::move(kept)}));
}

const std::string& Error::Text() const { return data_ ? data_->text : emptyText(); }
const std::vector<Error>& Error::Causes() const { return data_ ? data_->causes : noCauses(); }

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  std::string text;
  for (auto& e : errs) {
    if (!e) continue;
    // Texts are separated by newlines and nils are skipped: joining a, nil and b gives "a\nb" with
    // two causes, and an input that is all nil gives nil.
    if (!kept.empty()) text += '\n';
    text += e.Text();
    kept.push_back(std::move(e));
  }
  if (kept.empty()) return Error();
  return Error::WithCauses(std::move(text), std::move(kept));
}

bool Is(const Error& err, const Error& target) {
  // Nil matches only nil, and a nil target never matches a set error.
  if (!err || !target) return err.SameAs(target);
  if (err.SameAs(target)) return true;
  for (const auto& c : err.Causes())
    if (Is(c, target)) return true;
  return false;
}

// Each sentinel is created once on first use, so every call returns the same object, which is what
// Is compares against.
#define AGENT_SENTINEL(fn, text)                                                                   \
  const Error& fn() {                                                                              \
    static const Error e = Error::New(text);                                                       \
    return e;                                                                                      \
  }
AGENT_SENTINEL(ErrNotFound, "value not found")
AGENT_SENTINEL(ErrValidation, "validation error: ")
AGENT_SENTINEL(ErrCommandFailure, "command failure")
AGENT_SENTINEL(ErrInvalidIpV4, "is not a valid IP v4 address")
AGENT_SENTINEL(ErrCancelled, "cancelled")
AGENT_SENTINEL(ErrTimeout, "timeout")
AGENT_SENTINEL(ErrContextCanceled, "context canceled")
AGENT_SENTINEL(ErrDeadlineExceeded, "context deadline exceeded")
#undef AGENT_SENTINEL

Error ValidationError(std::string message) {
  // ErrValidation is kept as a cause, so Is(result, ErrValidation()) holds.
  return Join(ErrValidation(), Error::New(std::move(message)));
}

} // namespace agent
