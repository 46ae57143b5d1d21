#include "cache/remote_settings.h"

#include <string>

#include "util/redact_url.h"

namespace vortan {

namespace {

std::optional<std::string> lookup(const platform::Env& env, const std::string& name) {
  auto found = env.find(name);
  if (found == env.end()) {
    return std::nullopt;
  }
  return found->second;
}

bool is_http_url(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.starts_with(scheme)) {
      std::string_view rest = url.substr(scheme.size());
      std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
      std::size_t at = authority.rfind('@');
      std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
      return !host.empty() && host.front() != ':';
    }
  }
  return false;
}

}  // namespace

Result<std::optional<RemoteCacheSettings>> remote_cache_settings(const CacheConfig& cache,
                                                                 const platform::Env& env) {
  std::optional<std::string> url = cache.remote;
  if (auto from_env = lookup(env, "VORTAN_REMOTE_CACHE")) {
    url = from_env;
  }
  std::optional<std::string> mode = cache.mode;
  if (auto from_env = lookup(env, "VORTAN_REMOTE_CACHE_MODE")) {
    mode = from_env;
  }
  if (!url || url->empty()) {
    return std::optional<RemoteCacheSettings>();
  }
  RemoteCacheSettings settings;
  if (!is_http_url(*url)) {
    return user_error("Remote cache '" + redact_url(*url) + "' is not an http:// or https:// URL.");
  }
  settings.url = *url;
  if (mode && *mode == "read-write") {
    settings.mode = RemoteCacheSettings::Mode::ReadWrite;
  } else if (mode && *mode != "read") {
    return user_error("Remote cache mode '" + *mode +
                      "' is not one of \"read\" and \"read-write\".");
  }
  settings.token = lookup(env, "VORTAN_REMOTE_CACHE_TOKEN").value_or("");
  return std::optional<RemoteCacheSettings>(std::move(settings));
}

}  // namespace vortan
