#include "cache/remote_settings.h"

#include <string>

#include "util/redact_url.h"
#include "util/url.h"

namespace vortan {

namespace {

std::optional<std::string> lookup(const platform::Env& env, const std::string& name) {
  auto found = env.find(name);
  if (found == env.end()) {
    return std::nullopt;
  }
  return found->second;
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
  if (auto checked = check_http_url(*url); !checked) {
    return user_error("Remote cache '" + redact_url(*url) +
                      "' cannot be used: " + checked.error().message + ".");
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
