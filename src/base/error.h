#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vortan {

// What a failure is, which decides how it is shown and what callers do
// with it.
enum class ErrorKind {
  // Something failed that the user did not ask for (an OS call, a broken
  // invariant): shown as "Error: <message>" on standard error.
  Internal,
  // Something the user must fix (the configuration, the command line, a
  // task name): shown as "✗ <message>" on standard output.
  User,
  // A shared-cache entry that is malformed, too large or names a blob the
  // server lacks: the task runs locally and the entry may be overwritten.
  EntryFault,
};

// A failure travelling back to the entry. Only `message` is ever shown to the
// user; `cause` keeps the lower-level error for context and debugging.
struct Error {
  std::string message;
  std::shared_ptr<const Error> cause;
  // A name the user may have meant, offered under the message ("Did you
  // mean ...?"); empty when there is none.
  std::string suggestion;
  ErrorKind kind = ErrorKind::Internal;
};

// An error with the given display text.
Error make_error(std::string message, ErrorKind kind = ErrorKind::Internal);
// An error with `message` shown and `cause` kept underneath; it keeps the
// cause's kind, so context added on the way up never turns a user's mistake
// into an internal failure.
Error wrap(Error cause, std::string message);
// An error the user must fix, shown as `text`.
Error user_error(std::string_view text);
// The description of an errno value ("No such file or directory (os error 2)").
std::string os_error_text(int errnum);
// An error whose message is the description of `errnum`.
Error os_error(int errnum);

// A value of type T or an Error; member names follow std::expected so that a
// later move to it is a rename.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool has_value() const { return data_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(data_); }
  Error&& error() && { return std::get<1>(std::move(data_)); }

 private:
  std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::make_shared<Error>(std::move(error))) {}  // NOLINT

  bool has_value() const { return error_ == nullptr; }
  explicit operator bool() const { return has_value(); }
  void value() const {}
  const Error& error() const& { return *error_; }
  Error error() && { return std::move(*error_); }

 private:
  std::shared_ptr<Error> error_;
};

using Status = Result<void>;

inline Status ok() { return Status(); }

}  // namespace vortan

#define VORTAN_CONCAT_INNER(a, b) a##b
#define VORTAN_CONCAT(a, b) VORTAN_CONCAT_INNER(a, b)

// Returns the error of `expr` (a Result or Status) from the enclosing function.
#define TRY(expr)                                   \
  do {                                              \
    auto&& vortan_try_result_ = (expr);             \
    if (!vortan_try_result_.has_value()) {          \
      return std::move(vortan_try_result_).error(); \
    }                                               \
  } while (false)

// Declares `var` from the value of `expr`, or returns its error.
#define TRY_ASSIGN(var, expr) TRY_ASSIGN_IMPL(VORTAN_CONCAT(vortan_try_tmp_, __LINE__), var, expr)
#define TRY_ASSIGN_IMPL(tmp, var, expr) \
  auto tmp = (expr);                    \
  if (!tmp.has_value()) {               \
    return std::move(tmp).error();      \
  }                                     \
  var = std::move(tmp).value()
