/*
 * Builds Error values: wrap, user_error and os_error all go through make_error, and wrap also
 * hangs the lower-level error beneath the new one.
 */
#include "base/error.h"

#include <cstring>

namespace vortan {

Error make_error(std::string message, ErrorKind kind) {
  Error error;
  error.message = std::move(message);
  error.kind = kind;
  return error;
}

Error wrap(Error cause, std::string message) {
  // The kind is read from cause here, before the next line moves cause away.
  Error error = make_error(std::move(message), cause.kind);
  error.cause = std::make_shared<const Error>(std::move(cause));
  return error;
}

Error user_error(std::string_view text) { return make_error(std::string(text), ErrorKind::User); }

std::string os_error_text(int errnum) {
  return std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

Error os_error(int errnum) { return make_error(os_error_text(errnum)); }

}  // namespace vortan
