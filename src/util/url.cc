#include "util/url.h"

#include <algorithm>
#include <cctype>

namespace vortan {

namespace {

struct Authority {
  std::size_t start = 0;  // first character after "scheme://", or 0
  std::size_t end = 0;    // the "/", "?", "#" ending it, or the text's end
};

Authority find_authority(std::string_view url) {
  Authority found;
  std::size_t scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    found.start = scheme_end + 3;
  }
  found.end = url.find_first_of("/?#", found.start);
  if (found.end == std::string_view::npos) {
    found.end = url.size();
  }
  return found;
}

// The user part of `url` ("user:password"), without its "@"; nothing when
// the authority holds no "@". The last "@" ends it, as in a password that
// holds an unencoded "@".
std::optional<std::string_view> user_part(std::string_view url, const Authority& authority) {
  std::string_view host_part = url.substr(authority.start, authority.end - authority.start);
  std::size_t at = host_part.rfind('@');
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  return host_part.substr(0, at);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> url_secrets(std::string_view url) {
  std::optional<std::string_view> user = user_part(url, find_authority(url));
  if (!user) {
    return {};
  }
  std::size_t colon = user->find(':');
  if (colon == std::string_view::npos || colon + 1 == user->size()) {
    return {};
  }
  std::string_view password = user->substr(colon + 1);
  std::vector<std::string> secrets = {std::string(password)};
  std::string decoded = percent_decode(password);
  if (decoded != password) {
    secrets.push_back(std::move(decoded));
  }
  return secrets;
}

std::string hide_secrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) {
      continue;
    }
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

std::optional<HttpUrl> parse_http_url(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return std::nullopt;
  }
  std::string scheme(url.substr(0, scheme_end));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") {
    return std::nullopt;
  }
  Authority authority = find_authority(url);
  std::string_view host_part = url.substr(authority.start, authority.end - authority.start);
  std::size_t at = host_part.rfind('@');
  std::string_view host = at == std::string_view::npos ? host_part : host_part.substr(at + 1);
  if (host.empty() || host.front() == ':') {
    return std::nullopt;
  }
  if (url.find_first_of("?#") != std::string_view::npos) {
    return std::nullopt;
  }
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) {
      return std::nullopt;
    }
  }
  std::string_view base = url;
  while (base.size() > authority.end && base.back() == '/') {
    base.remove_suffix(1);
  }
  return HttpUrl{scheme, std::string(base)};
}

}  // namespace vortan
