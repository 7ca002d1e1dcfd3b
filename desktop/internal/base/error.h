// Error values: a message text plus an optional wrapped cause. An empty Error
// means success. Identity survives wrapping, so callers can ask whether a
// returned error is (or wraps) a known sentinel. Neither an Error nor a
// Result can be dropped unnoticed: both are [[nodiscard]], and reading the
// value of a Result that holds an error stops the program with its text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace velmora::base {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string message);
  // "prefix" + cause's message, keeping cause for Is(). A nil cause gives a
  // plain error with the prefix as its text.
  static Error Wrap(std::string prefix, const Error& cause);
  // cause's message + suffix (the "%w: ..." form), keeping cause for Is().
  static Error Append(const Error& cause, std::string suffix);

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }
  const std::string& message() const;
  // The wrapped cause, or an empty Error.
  Error cause() const;
  // True when this error or any cause in its chain is the same error value as target.
  bool Is(const Error& target) const;
  // True when this is exactly target (not merely wrapping it).
  bool SameAs(const Error& target) const { return node_ == target.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Ends the program after printing that the value of a failed Result was read.
[[noreturn]] void DieOnFailedResult(const Error& error);

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  // An empty error would leave neither a value nor an error.
  Result(Error error) : error_(error.ok() ? Error::New("empty error in a result") : std::move(error)) {}  // NOLINT

  bool ok() const { return error_.ok(); }
  const Error& error() const { return error_; }
  T& value() { return Checked(); }
  const T& value() const { return Checked(); }
  T* operator->() { return &Checked(); }
  const T* operator->() const { return &Checked(); }
  T& operator*() { return Checked(); }
  const T& operator*() const { return Checked(); }
  T ValueOr(T fallback) const { return value_ ? *value_ : std::move(fallback); }

 private:
  T& Checked() {
    if (!value_) DieOnFailedResult(error_);
    return *value_;
  }
  const T& Checked() const {
    if (!value_) DieOnFailedResult(error_);
    return *value_;
  }

  std::optional<T> value_;
  Error error_;
};

}  // namespace velmora::base
