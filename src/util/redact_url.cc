#include "util/redact_url.h"

namespace vortan {

std::string redact_url(std::string_view url) {
  std::size_t scheme = url.find("://");
  std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority =
      url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  // The last "@" ends the user part: a password may hold "@" itself.
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    return std::string(url);
  }
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) {
    return std::string(url);
  }
  std::string shown(url.substr(0, start + colon + 1));
  shown += "***";
  shown += url.substr(start + at);
  return shown;
}

}  // namespace vortan
