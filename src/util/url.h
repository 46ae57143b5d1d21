#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vortan {

// URLs are shown through `redact_url` (util/redact_url.h).

// The password in `url`'s user part, as written and percent-decoded (both
// may reach an error text); nothing when it has none.
std::vector<std::string> url_secrets(std::string_view url);

// `text` with every occurrence of each non-empty string in `secrets`
// replaced by "***".
std::string hide_secrets(std::string text, const std::vector<std::string>& secrets);

// The parts of an "http://" or "https://" URL that decide where requests go.
struct HttpUrl {
  std::string scheme;  // "http" or "https", lower case
  // The URL without a trailing "/", which request paths are appended to.
  std::string base;
};

// `url` checked for an http or https scheme (any case) and a host; nothing
// otherwise. A query or fragment is refused too: request paths are appended
// to the URL.
std::optional<HttpUrl> parse_http_url(std::string_view url);

}  // namespace vortan
