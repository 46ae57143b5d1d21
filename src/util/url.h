#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vortan {

// URLs are shown through `redact_url` (util/redact_url.h), which splits them
// the same way as the functions here.

// Where the credentials of `url` end: the last "@" after "scheme://" (an
// unencoded "@", "/", "?" or "#" in a password must not let it show), or
// `npos` when there is none. Pure.
std::size_t credentials_end(std::string_view url);

// The credentials in `url`'s user part that must never be shown: the whole
// "user:password" as written (first, so that replacing the secrets in order
// hides the user name along with a password), then the password, or the user
// name when it stands alone (a token), as written and percent-decoded;
// nothing when it has none. Pure.
std::vector<std::string> url_secrets(std::string_view url);

// `url` without its user part and the "@" after it (`credentials_end`);
// `url` itself when it has none. Pure.
std::string without_credentials(std::string_view url);

// `text` with each "%XX" (two hexadecimal digits) replaced by that byte;
// anything else, a "%" without two digits after it included, as it is. Pure.
std::string percent_decode(std::string_view text);

// `text` with every occurrence of each non-empty string in `secrets`
// replaced by "***".
std::string hide_secrets(std::string text, const std::vector<std::string>& secrets);

// The parts of an "http://" or "https://" URL that decide where requests go.
struct HttpUrl {
  std::string scheme;  // "http" or "https", lower case
  // The URL with its scheme in lower case and without a trailing "/", which
  // request paths are appended to.
  std::string base;
};

// `url` checked: an http or https scheme (any case), a host, a port of 1 to
// 65535 digits if any, no query or fragment (request paths are appended to
// it), no space or control character, and no "/", "?" or "#" left unencoded
// in the user part. The error says which rule failed and never quotes the
// URL. Pure.
Result<HttpUrl> check_http_url(std::string_view url);

// `check_http_url` without the reason.
std::optional<HttpUrl> parse_http_url(std::string_view url);

}  // namespace vortan
