#pragma once

#include <optional>

#include "base/error.h"
#include "cache/remote_cache.h"
#include "config/config.h"
#include "platform/env.h"

namespace vortan {

// The remote cache a run uses: the `[cache]` table with VORTAN_REMOTE_CACHE
// and VORTAN_REMOTE_CACHE_MODE from `env` laid over it, and the token from
// VORTAN_REMOTE_CACHE_TOKEN. Nothing when no remote is named, or when
// VORTAN_REMOTE_CACHE is set but empty (which turns a configured one off).
// The mode is "read" unless said otherwise. User errors, naming the value
// with any password hidden: a mode other than "read" or "read-write", a
// remote that is not an http:// or https:// URL with a host. Pure.
Result<std::optional<RemoteCacheSettings>> remote_cache_settings(const CacheConfig& cache,
                                                                 const platform::Env& env);

}  // namespace vortan
