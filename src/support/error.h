#pragma once
// Errors as values: a chain of messages, outermost first.
//
//   Error("permission denied").context("failed to write settings")
//   -> chain: ["failed to write settings", "permission denied"]
//
// Fallible functions return Result<T>: either a T or an Error. No exceptions
// cross module boundaries; library exceptions are caught at the call site.

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tessaroune::support {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  static Error from_chain(std::vector<std::string> chain) {
    Error e;
    e.chain_ = std::move(chain);
    return e;
  }

  // Adds a message on top of the chain (it becomes the outermost one).
  Error& context(std::string message) & {
    chain_.insert(chain_.begin(), std::move(message));
    return *this;
  }
  Error&& context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
  }

  const std::vector<std::string>& chain() const { return chain_; }
  bool empty() const { return chain_.empty(); }
  // The outermost message: what a command shows. Empty for an empty chain.
  std::string display() const { return chain_.empty() ? std::string() : chain_.front(); }
  // The innermost message: the root cause.
  std::string root_cause() const { return chain_.empty() ? std::string() : chain_.back(); }

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;
};

// Every message of the chain, outermost first, joined by ": ";
// "unknown error" for an empty chain.
std::string format_error_chain(const Error& error);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(state_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

  // Adds a context message to the error, if any.
  Result&& context(std::string message) && {
    if (!ok()) std::get<1>(state_).context(std::move(message));
    return std::move(*this);
  }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { assert(!ok()); return *error_; }
  Error&& error() && { assert(!ok()); return std::move(*error_); }

  Result&& context(std::string message) && {
    if (error_) error_->context(std::move(message));
    return std::move(*this);
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace tessaroune::support
