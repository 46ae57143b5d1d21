/*
 * Turns what a task depends on into SHA-256 hex digests. input_env_values first brings the
 * environment variables into one fixed order; env_digest, declared_outputs_digest and action_key
 * then feed counted fields into a fresh Sha256 and finish it. The two feed helpers are shared, so
 * a change to either alters the action key as well as the separate digest.
 */
#include "cache/action_key.h"

#include <algorithm>
#include <cstdint>

#include "platform/system_name.h"
#include "util/sha256.h"

namespace vortan {

namespace {

// Bumped whenever the record below changes, so that entries written by
// another layout are never taken for this one.
constexpr std::string_view k_key_version = "vortan-action 2";

// Feeds the pairs in the order given, without sorting. The 0 or 1 after each name tells unset from
// empty: an unset variable feeds 0 and nothing more, an empty one feeds 1 and then a counted empty
// text.
void feed_env(Sha256& digest, const EnvValues& values) {
  digest.update_number(values.size());
  for (const auto& [name, value] : values) {
    digest.update_counted(name);
    digest.update_number(value.has_value() ? 1 : 0);
    if (value) {
      digest.update_counted(*value);
    }
  }
}

void feed_list(Sha256& digest, const std::vector<std::string>& items) {
  // The leading count marks where the list ends, so its items can't be mistaken for the fields
  // action_key feeds after it.
  digest.update_number(items.size());
  for (const auto& item : items) {
    digest.update_counted(item);
  }
}

}  // namespace

EnvValues input_env_values(const std::vector<std::string>& names, const platform::Env& env) {
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  // std::unique drops only neighbouring duplicates, hence the sort before it: B, A, B becomes A,
  // B, B and then A, B.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  EnvValues values;
  values.reserve(sorted.size());
  for (auto& name : sorted) {
    auto found = env.find(name);
    std::optional<std::string> value;
    if (found != env.end()) {
      value = found->second;
    }
    // The name is moved out only now, after the lookup that needed it.
    values.emplace_back(std::move(name), std::move(value));
  }
  return values;
}

Result<std::string> env_digest(const EnvValues& values) {
  if (values.empty()) {
    // Most tasks name no variable: that digest is taken once.
    static const Result<std::string> none = []() -> Result<std::string> {
      TRY_ASSIGN(Sha256 digest, Sha256::create());
      feed_env(digest, {});
      return digest.finish_hex();
    }();
    return none;
  }
  TRY_ASSIGN(Sha256 digest, Sha256::create());
  feed_env(digest, values);
  return digest.finish_hex();
}

Result<std::string> declared_outputs_digest(const std::vector<std::string>& outputs) {
  if (outputs.empty()) {
    static const Result<std::string> none = []() -> Result<std::string> {
      TRY_ASSIGN(Sha256 digest, Sha256::create());
      feed_list(digest, {});
      return digest.finish_hex();
    }();
    return none;
  }
  TRY_ASSIGN(Sha256 digest, Sha256::create());
  feed_list(digest, outputs);
  return digest.finish_hex();
}

// The order of the fields and their tags is part of the key, so changing either calls for a new
// k_key_version.
Result<std::string> action_key(const ActionKeyParts& parts) {
  TRY_ASSIGN(Sha256 digest, Sha256::create());
  digest.update_counted(k_key_version);
  digest.update_counted("command");
  digest.update_counted(parts.command_line);
  digest.update_counted("content");
  digest.update_counted(parts.content_digest);
  digest.update_counted("paths");
  digest.update_counted(parts.paths_digest);
  digest.update_counted("env");
  feed_env(digest, parts.env);
  digest.update_counted("outputs");
  feed_list(digest, parts.outputs);
  digest.update_counted("platform");
  digest.update_counted(parts.platform);
  digest.update_counted("python");
  digest.update_counted(parts.python_env);
  return digest.finish_hex();
}

std::string current_platform() { return platform::system_name(); }

}  // namespace vortan
