#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cache/remote_cache.h"
#include "config/config.h"
#include "platform/env.h"

namespace vortan {

// The remote cache's variables as vortan was started with them (never from
// `.env`): VORTAN_REMOTE_CACHE, VORTAN_REMOTE_CACHE_MODE,
// VORTAN_REMOTE_CACHE_TOKEN and VORTAN_REMOTE_CACHE_SIGNING_KEY.
struct RemoteEnvironment {
  std::optional<std::string> remote = std::nullopt;
  std::optional<std::string> mode = std::nullopt;
  std::optional<std::string> token = std::nullopt;
  // The secret key that signs uploads, as its line "ed25519:…".
  std::optional<std::string> signing_key = std::nullopt;

  bool operator==(const RemoteEnvironment&) const = default;
};

// The four variables out of `taken` (the entries start-up took out of the
// process environment); other names are ignored. Pure.
RemoteEnvironment remote_environment_from(const platform::Env& taken);

// Keeps `environment` as the process's own copy of the remote cache's
// variables, which are no longer in the process environment. Main thread
// only, at start-up, before any other thread starts; `remote_environment`
// may be called from any thread afterwards (empty until then).
void keep_remote_environment(RemoteEnvironment environment);
const RemoteEnvironment& remote_environment();

// What a run does with the remote cache.
struct RemoteChoice {
  // Nothing when no remote is named, or when one is turned off.
  std::optional<RemoteCacheSettings> settings;
  // A warning for the run, when the user's token or a URL's credentials
  // were held back from a remote the project named; never holds a secret.
  std::optional<std::string> notice;
  // Every secret the settings hold, used or not (the token, the signing
  // key, the passwords of each URL, as written and decoded), for outputs to
  // hide.
  std::vector<std::string> secrets;
};

// Chooses the remote cache. The server is the first of: VORTAN_REMOTE_CACHE
// in `environment` (set but empty turns every remote off), the per-user
// file's `[cache] remote` (`config.user_cache`; empty: off), the project's
// `[cache] remote` (`config.cache`). Credentials go only to a server the
// user named: the token goes along with the first two, while the project's
// server is used without the token and without the credentials its URL
// holds. The mode is VORTAN_REMOTE_CACHE_MODE, else the per-user file's,
// else (for the project's server only) the project's, else "read": a
// project file cannot switch on uploads to the user's server. User errors,
// naming the value with any password hidden: a mode other than "read" or
// "read-write", a remote that is not an http:// or https:// URL with a host,
// a signing key that is not a secret key line (the value never shown), a
// trusted key that is not a public key line. The signing key signs uploads
// to whichever server is chosen (a signature is public). The trusted keys
// are the per-user file's `[cache] trusted_keys` when it sets them, else the
// project's. Pure.
Result<RemoteChoice> remote_cache_settings(const Config& config,
                                           const RemoteEnvironment& environment);

}  // namespace vortan
