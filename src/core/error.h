// Errors are values. An Error carries an English message; wrapping prefixes the
// message with "context: " and keeps the identity (the ErrorCode) of the inner
// error, so a caller can still recognise "session not found" after any number of
// wraps. Functions that can fail return Result<T>.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace dv {

// The identity of a named error. Declare each one once, as an inline constexpr
// variable in the header of the package that owns it; identity is its address.
struct ErrorCode {
  std::string_view text;
};

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  // A named error whose message is the code's own text.
  Error(const ErrorCode& code) : message_(code.text), code_(&code) {}  // NOLINT(implicit)
  // A named error with a message of its own (for errors that carry data).
  Error(const ErrorCode& code, std::string message) : message_(std::move(message)), code_(&code) {}

  const std::string& message() const { return message_; }
  const ErrorCode* code() const { return code_; }
  bool Is(const ErrorCode& code) const { return code_ == &code; }

  // Returns "context: message" with this error's identity.
  Error Wrap(std::string_view context) const& { return Error(fmt::format("{}: {}", context, message_), code_); }
  Error Wrap(std::string_view context) && {
    message_.insert(0, fmt::format("{}: ", context));
    return std::move(*this);
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(std::string message, const ErrorCode* code) : message_(std::move(message)), code_(code) {}

  std::string message_;
  const ErrorCode* code_ = nullptr;
};

template <typename T = void>
using Result = std::expected<T, Error>;

// Shorthands for returning a failure from a function that yields Result<T>.
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> Fail(const ErrorCode& code) { return std::unexpected<Error>(Error(code)); }

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return Fail(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace dv

// Returns the error of a Result-valued expression from the enclosing function,
// which must itself return a Result.
#define DV_TRY(expr)                                        \
  do {                                                      \
    if (auto dv_try_result_ = (expr); !dv_try_result_) {    \
      return ::dv::Fail(std::move(dv_try_result_).error()); \
    }                                                       \
  } while (0)
