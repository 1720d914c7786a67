#pragma once
// Result<T>: a value or an Error, returned by fallible operations.
#include <cassert>
#include <optional>
#include <utility>

#include "core/error.hpp"

namespace agent {

template <class T> class Result {
public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error err) : err_(std::move(err)) { assert(err_); }

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  // The value, or the given fallback when this holds an error.
  T valueOr(T fallback) const { return ok() ? *value_ : std::move(fallback); }

private:
  std::optional<T> value_;
  Error err_;
};

} // namespace agent
