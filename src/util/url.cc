#include "util/url.h"

#include <algorithm>
#include <cctype>

namespace vortan {

namespace {

std::size_t authority_start(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  return scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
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

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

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

std::size_t credentials_end(std::string_view url) {
  std::size_t start = authority_start(url);
  std::size_t at = url.rfind('@');
  return at == std::string_view::npos || at < start ? std::string_view::npos : at;
}

std::vector<std::string> url_secrets(std::string_view url) {
  std::size_t end = credentials_end(url);
  if (end == std::string_view::npos) {
    return {};
  }
  std::size_t start = authority_start(url);
  std::string_view user = url.substr(start, end - start);
  std::size_t colon = user.find(':');
  std::string_view secret = colon == std::string_view::npos ? user : user.substr(colon + 1);
  if (secret.empty()) {
    return {};
  }
  std::vector<std::string> secrets;
  if (colon != std::string_view::npos && colon > 0) {
    secrets.emplace_back(user);
  }
  secrets.emplace_back(secret);
  std::string decoded = percent_decode(secret);
  if (decoded != secret) {
    secrets.push_back(std::move(decoded));
  }
  return secrets;
}

std::string without_credentials(std::string_view url) {
  std::size_t end = credentials_end(url);
  if (end == std::string_view::npos) {
    return std::string(url);
  }
  return std::string(url.substr(0, authority_start(url))) + std::string(url.substr(end + 1));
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

Result<HttpUrl> check_http_url(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  std::string scheme = scheme_end == std::string_view::npos ? "" : lower(url.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") {
    return make_error("it is not an http:// or https:// URL");
  }
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) {
      return make_error("it holds a space or a control character");
    }
  }
  std::size_t start = scheme_end + 3;
  std::size_t at = credentials_end(url);
  if (at != std::string_view::npos &&
      url.substr(start, at - start).find_first_of("/?#") != std::string_view::npos) {
    return make_error(
        "a \"/\", \"?\" or \"#\" in its user name or password must be written as %2F, "
        "%3F or %23");
  }
  std::size_t host_start = at == std::string_view::npos ? start : at + 1;
  std::size_t host_end = url.find_first_of("/?#", host_start);
  if (host_end == std::string_view::npos) {
    host_end = url.size();
  }
  std::string_view host = url.substr(host_start, host_end - host_start);
  // A port follows the last ":" outside an IPv6 literal's brackets.
  std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    host = host.substr(0, colon);
    bool digits = !port.empty() && port.size() <= 5 &&
                  port.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits || std::stoi(std::string(port)) == 0 || std::stoi(std::string(port)) > 65535) {
      return make_error("its port is not a number from 1 to 65535");
    }
  }
  if (host.empty()) {
    return make_error("it names no host");
  }
  if (url.find_first_of("?#", host_end) != std::string_view::npos) {
    return make_error("it has a query or fragment (\"?\" or \"#\"), which a cache URL cannot have");
  }
  std::string_view path = url.substr(host_end);
  while (!path.empty() && path.back() == '/') {
    path.remove_suffix(1);
  }
  std::string base = scheme + std::string(url.substr(scheme_end, host_end - scheme_end));
  base += path;
  return HttpUrl{scheme, std::move(base)};
}

std::optional<HttpUrl> parse_http_url(std::string_view url) {
  auto checked = check_http_url(url);
  if (!checked) {
    return std::nullopt;
  }
  return std::move(checked).value();
}

}  // namespace vortan
