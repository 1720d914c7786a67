#pragma once
// Errors as values: a message, wrapped causes and joined children. Errors are compared by
// identity anywhere in the chain (Is), never by text.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent {

class Error {
public:
  // The empty error: no failure.
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string text);
  // An error whose text is prefix followed by the cause's text, keeping the cause in the chain
  // (the "...%w" form). A nil cause gives an error with just the prefix and no cause.
  static Error Wrap(std::string prefix, const Error& cause);
  // An error with a given text and explicit causes; used for texts where the cause is not last.
  static Error WithCauses(std::string text, std::vector<Error> causes);

  explicit operator bool() const { return data_ != nullptr; }
  bool IsNil() const { return data_ == nullptr; }

  // The full text; empty for the nil error.
  const std::string& Text() const;
  const std::vector<Error>& Causes() const;

  // Identity comparison: two copies of the same error are equal.
  bool SameAs(const Error& other) const { return data_ == other.data_; }

private:
  struct Data {
    std::string text;
    std::vector<Error> causes;
  };
  explicit Error(std::shared_ptr<const Data> d) : data_(std::move(d)) {}
  std::shared_ptr<const Data> data_;
};

// Joins errors: the text is each non-nil error's text on its own line. Nil when all are nil.
Error Join(std::vector<Error> errs);
template <class... E> Error Join(const Error& first, const E&... rest) {
  return Join(std::vector<Error>{first, rest...});
}

// True when target is err itself or anywhere in its chain of wrapped or joined causes.
bool Is(const Error& err, const Error& target);

// Shared sentinels.
const Error& ErrNotFound();         // "value not found"
const Error& ErrValidation();       // "validation error: "
const Error& ErrCommandFailure();   // "command failure"
const Error& ErrInvalidIpV4();      // "is not a valid IP v4 address"
const Error& ErrCancelled();        // "cancelled": a child process run cancelled by its caller
const Error& ErrTimeout();          // "timeout": a child process run hit its time limit
const Error& ErrContextCanceled();  // "context canceled"
const Error& ErrDeadlineExceeded(); // "context deadline exceeded"

// The validation error joined with a message on the next line.
Error ValidationError(std::string message);

} // namespace agent
