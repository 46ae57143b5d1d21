#include "cache/action_key.h"

#include <algorithm>
#include <cstdint>

#include "util/sha256.h"

namespace vortan {

namespace {

// Bumped whenever the record below changes, so that entries written by
// another layout are never taken for this one.
constexpr std::string_view k_key_version = "vortan-action 1";

void feed_number(Sha256& digest, std::uint64_t value) {
  char bytes[8];
  for (char& byte : bytes) {
    byte = static_cast<char>(value & 0xFF);
    value >>= 8;
  }
  digest.update(std::string_view(bytes, sizeof bytes));
}

void feed_text(Sha256& digest, std::string_view text) {
  feed_number(digest, text.size());
  digest.update(text);
}

void feed_env(Sha256& digest, const EnvValues& values) {
  feed_number(digest, values.size());
  for (const auto& [name, value] : values) {
    feed_text(digest, name);
    feed_number(digest, value.has_value() ? 1 : 0);
    if (value) {
      feed_text(digest, *value);
    }
  }
}

void feed_list(Sha256& digest, const std::vector<std::string>& items) {
  feed_number(digest, items.size());
  for (const auto& item : items) {
    feed_text(digest, item);
  }
}

}  // namespace

EnvValues input_env_values(const std::vector<std::string>& names, const platform::Env& env) {
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  EnvValues values;
  values.reserve(sorted.size());
  for (auto& name : sorted) {
    auto found = env.find(name);
    std::optional<std::string> value;
    if (found != env.end()) {
      value = found->second;
    }
    values.emplace_back(std::move(name), std::move(value));
  }
  return values;
}

Result<std::string> env_digest(const EnvValues& values) {
  TRY_ASSIGN(Sha256 digest, Sha256::create());
  feed_env(digest, values);
  return digest.finish_hex();
}

Result<std::string> declared_outputs_digest(const std::vector<std::string>& outputs) {
  TRY_ASSIGN(Sha256 digest, Sha256::create());
  feed_list(digest, outputs);
  return digest.finish_hex();
}

Result<std::string> action_key(const ActionKeyParts& parts) {
  TRY_ASSIGN(Sha256 digest, Sha256::create());
  feed_text(digest, k_key_version);
  feed_text(digest, "command");
  feed_text(digest, parts.command_line);
  feed_text(digest, "content");
  feed_text(digest, parts.content_digest);
  feed_text(digest, "paths");
  feed_text(digest, parts.paths_digest);
  feed_text(digest, "env");
  feed_env(digest, parts.env);
  feed_text(digest, "outputs");
  feed_list(digest, parts.outputs);
  feed_text(digest, "platform");
  feed_text(digest, parts.platform);
  return digest.finish_hex();
}

std::string current_platform() {
#if defined(__APPLE__)
  std::string os = "macos";
#elif defined(__linux__)
  std::string os = "linux";
#elif defined(__FreeBSD__)
  std::string os = "freebsd";
#else
  std::string os = "unix";
#endif
#if defined(__x86_64__)
  return os + "-x86_64";
#elif defined(__aarch64__)
  return os + "-aarch64";
#elif defined(__i386__)
  return os + "-x86";
#elif defined(__arm__)
  return os + "-arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return os + "-riscv64";
#else
  return os + "-other";
#endif
}

}  // namespace vortan
