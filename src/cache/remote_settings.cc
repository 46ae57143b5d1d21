#include "cache/remote_settings.h"

#include <string>
#include <utility>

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

// Written once at start-up, before any other thread exists; read-only after.
RemoteEnvironment& kept_environment() {
  static RemoteEnvironment environment;
  return environment;
}

void add_url_secrets(std::vector<std::string>& secrets, const std::optional<std::string>& url) {
  if (url) {
    for (std::string& secret : url_secrets(*url)) {
      secrets.push_back(std::move(secret));
    }
  }
}

}  // namespace

RemoteEnvironment remote_environment_from(const platform::Env& taken) {
  return RemoteEnvironment{.remote = lookup(taken, "VORTAN_REMOTE_CACHE"),
                           .mode = lookup(taken, "VORTAN_REMOTE_CACHE_MODE"),
                           .token = lookup(taken, "VORTAN_REMOTE_CACHE_TOKEN"),
                           .signing_key = lookup(taken, "VORTAN_REMOTE_CACHE_SIGNING_KEY")};
}

void keep_remote_environment(RemoteEnvironment environment) {
  kept_environment() = std::move(environment);
}

const RemoteEnvironment& remote_environment() { return kept_environment(); }

Result<RemoteChoice> remote_cache_settings(const Config& config,
                                           const RemoteEnvironment& environment) {
  RemoteChoice choice;
  if (environment.token && !environment.token->empty()) {
    choice.secrets.push_back(*environment.token);
  }
  if (environment.signing_key && !environment.signing_key->empty()) {
    choice.secrets.push_back(*environment.signing_key);
    // The key as it is written in a statement or a log, without the prefix.
    if (auto key = Ed25519SecretKey::parse(*environment.signing_key)) {
      std::string line = key->line();
      choice.secrets.push_back(line.substr(k_ed25519_prefix.size()));
    }
  }
  add_url_secrets(choice.secrets, environment.remote);
  add_url_secrets(choice.secrets, config.user_cache.remote);
  add_url_secrets(choice.secrets, config.cache.remote);

  // Who named the server decides whether credentials go to it.
  bool users_own = true;
  std::optional<std::string> url = environment.remote;
  if (!url) {
    url = config.user_cache.remote;
  }
  if (!url) {
    url = config.cache.remote;
    users_own = false;
  }
  std::optional<std::string> mode = environment.mode;
  if (!mode) {
    mode = config.user_cache.mode;
  }
  if (!mode && !users_own) {
    mode = config.cache.mode;
  }
  if (!url || url->empty()) {
    return choice;
  }
  if (auto checked = check_http_url(*url); !checked) {
    return user_error("Remote cache '" + redact_url(*url) +
                      "' cannot be used: " + checked.error().message + ".");
  }
  RemoteCacheSettings settings;
  if (mode && *mode == "read-write") {
    settings.mode = RemoteCacheSettings::Mode::ReadWrite;
  } else if (mode && *mode != "read") {
    return user_error("Remote cache mode '" + *mode +
                      "' is not one of \"read\" and \"read-write\".");
  }
  if (environment.signing_key && !environment.signing_key->empty()) {
    auto key = Ed25519SecretKey::parse(*environment.signing_key);
    if (!key) {
      return user_error("VORTAN_REMOTE_CACHE_SIGNING_KEY is " + key.error().message +
                        " (make one with `vortan cache keygen`).");
    }
    settings.signing_key = std::move(*key);
  }
  const auto& trusted =
      config.user_cache.trusted_keys ? config.user_cache.trusted_keys : config.cache.trusted_keys;
  for (const std::string& line : trusted.value_or(std::vector<std::string>{})) {
    // Both keys are written alike, so a secret pasted into the list would
    // pass for a public key; the one secret vortan holds is told apart.
    if (settings.signing_key && parse_ed25519_public_key(line) &&
        Ed25519SecretKey::parse(line)->line() == settings.signing_key->line()) {
      return user_error(
          "[cache] trusted_keys lists the secret signing key itself: list its public key "
          "(`vortan cache pubkey`) and remove the secret from the file.");
    }
    auto key = parse_ed25519_public_key(line);
    if (!key) {
      return user_error("[cache] trusted_keys: '" + line + "' is " + key.error().message + ".");
    }
    settings.trusted_keys.push_back(*key);
  }
  if (users_own) {
    settings.url = *url;
    settings.token = environment.token.value_or("");
  } else {
    settings.url = without_credentials(*url);
    bool has_token = environment.token && !environment.token->empty();
    bool had_credentials = settings.url != *url;
    if (has_token || had_credentials) {
      std::string held_back = has_token && had_credentials
                                  ? "VORTAN_REMOTE_CACHE_TOKEN and the credentials in its URL"
                              : has_token ? "VORTAN_REMOTE_CACHE_TOKEN"
                                          : "the credentials in its URL";
      choice.notice = "Remote cache '" + settings.url +
                      "' is named by the project, not by you, so it is used without " + held_back +
                      ". To send them, name it in VORTAN_REMOTE_CACHE or in [cache] remote of "
                      "your per-user vortan.toml.";
    }
  }
  choice.settings = std::move(settings);
  return choice;
}

}  // namespace vortan
