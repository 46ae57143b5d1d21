#include "cache/remote_cache.h"

namespace vortan {

// Placeholder until the HTTP transport lands: every remote is unavailable.

std::string format_action_result(const ActionResult&) { return "{}"; }

std::optional<ActionResult> parse_action_result(std::string_view) { return std::nullopt; }

Result<std::unique_ptr<RemoteCache>> open_remote_cache(const RemoteCacheSettings&) {
  return make_error("no HTTP transport in this build");
}

}  // namespace vortan
