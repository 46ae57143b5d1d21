/*
 * Masks a URL's credentials by joining the scheme prefix, "***" and the text from
 * `credentials_end` on; without credentials the URL is returned unchanged.
 */
#include "util/redact_url.h"

#include "util/url.h"

namespace vortan {

std::string redact_url(std::string_view url) {
  std::size_t end = credentials_end(url);
  if (end == std::string_view::npos) {
    return std::string(url);
  }
  std::size_t scheme = url.find("://");
  std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  return std::string(url.substr(0, start)) + "***" + std::string(url.substr(end));
}

}  // namespace vortan
