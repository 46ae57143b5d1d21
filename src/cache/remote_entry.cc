#include "cache/remote_entry.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "util/json.h"
#include "util/sha256.h"

namespace vortan {

bool is_safe_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('/', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") {
      return false;
    }
    if (end == std::string_view::npos) {
      return true;
    }
    start = end + 1;
  }
}

std::string format_digest(const BlobDigest& digest) {
  return fmt::format(R"({{"hash":{},"sizeBytes":"{}"}})", json_quote(digest.hash),
                     digest.size_bytes);
}

std::optional<BlobDigest> read_digest(const JsonValue& value) {
  if (value.kind != JsonValue::Kind::Object) {
    return std::nullopt;
  }
  const JsonValue* hash = value.find("hash");
  if (hash == nullptr || hash->kind != JsonValue::Kind::String || !is_hex_digest(hash->text)) {
    return std::nullopt;
  }
  BlobDigest digest{hash->text, 0};
  // proto3 leaves out a zero size.
  if (const JsonValue* size = value.find("sizeBytes")) {
    std::optional<std::int64_t> bytes =
        size->as_integer(0, static_cast<std::int64_t>(k_max_blob_size));
    if (!bytes) {
      return std::nullopt;
    }
    digest.size_bytes = static_cast<std::uint64_t>(*bytes);
  }
  return digest;
}

std::string format_action_result(const ActionResult& result) {
  std::string out = "{";
  const char* separator = "";
  if (!result.output_files.empty()) {
    out += R"("outputFiles":[)";
    for (std::size_t i = 0; i < result.output_files.size(); ++i) {
      const RemoteOutputFile& file = result.output_files[i];
      out += fmt::format(R"({}{{"path":{},"digest":{}{}}})", i == 0 ? "" : ",",
                         json_quote(file.path), format_digest(file.digest),
                         file.is_executable ? R"(,"isExecutable":true)" : "");
    }
    out += "]";
    separator = ",";
  }
  if (!result.output_directories.empty()) {
    out += separator;
    out += R"("outputDirectories":[)";
    for (std::size_t i = 0; i < result.output_directories.size(); ++i) {
      const RemoteOutputDirectory& directory = result.output_directories[i];
      out += fmt::format(R"({}{{"path":{},"treeDigest":{}}})", i == 0 ? "" : ",",
                         json_quote(directory.path), format_digest(directory.tree_digest));
    }
    out += "]";
    separator = ",";
  }
  if (result.exit_code != 0) {
    out += fmt::format(R"({}"exitCode":{})", separator, result.exit_code);
    separator = ",";
  }
  if (result.stdout_digest) {
    out += fmt::format(R"({}"stdoutDigest":{})", separator, format_digest(*result.stdout_digest));
    separator = ",";
  }
  if (result.stderr_digest) {
    out += fmt::format(R"({}"stderrDigest":{})", separator, format_digest(*result.stderr_digest));
  }
  return out + "}";
}

std::optional<ActionResult> parse_action_result(std::string_view json) {
  Result<JsonValue> document = parse_json(json, JsonLimits{.max_bytes = k_action_limit});
  if (!document || document->kind != JsonValue::Kind::Object) {
    return std::nullopt;
  }
  ActionResult result;
  if (const JsonValue* files = document->find("outputFiles")) {
    if (files->kind != JsonValue::Kind::Array) {
      return std::nullopt;
    }
    for (const JsonValue& item : files->items) {
      const JsonValue* path = item.find("path");
      const JsonValue* digest = item.find("digest");
      const JsonValue* executable = item.find("isExecutable");
      if (path == nullptr || path->kind != JsonValue::Kind::String ||
          !is_safe_relative_path(path->text) || digest == nullptr ||
          (executable != nullptr && executable->kind != JsonValue::Kind::Bool)) {
        return std::nullopt;
      }
      std::optional<BlobDigest> blob = read_digest(*digest);
      if (!blob) {
        return std::nullopt;
      }
      result.output_files.push_back(
          {path->text, std::move(*blob), executable != nullptr && executable->boolean});
    }
  }
  if (const JsonValue* directories = document->find("outputDirectories")) {
    if (directories->kind != JsonValue::Kind::Array) {
      return std::nullopt;
    }
    for (const JsonValue& item : directories->items) {
      const JsonValue* path = item.find("path");
      const JsonValue* digest = item.find("treeDigest");
      if (path == nullptr || path->kind != JsonValue::Kind::String ||
          !is_safe_relative_path(path->text) || digest == nullptr) {
        return std::nullopt;
      }
      std::optional<BlobDigest> tree = read_digest(*digest);
      if (!tree) {
        return std::nullopt;
      }
      result.output_directories.push_back({path->text, std::move(*tree)});
    }
  }
  // Two entries for one path could restore either content.
  std::vector<std::string_view> paths;
  for (const RemoteOutputFile& file : result.output_files) {
    paths.emplace_back(file.path);
  }
  for (const RemoteOutputDirectory& directory : result.output_directories) {
    paths.emplace_back(directory.path);
  }
  std::sort(paths.begin(), paths.end());
  if (std::adjacent_find(paths.begin(), paths.end()) != paths.end()) {
    return std::nullopt;
  }
  if (const JsonValue* exit_code = document->find("exitCode")) {
    std::optional<std::int64_t> code =
        exit_code->as_integer(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    if (!code) {
      return std::nullopt;
    }
    result.exit_code = static_cast<int>(*code);
  }
  for (auto [name, field] : {std::pair{"stdoutDigest", &result.stdout_digest},
                             std::pair{"stderrDigest", &result.stderr_digest}}) {
    if (const JsonValue* value = document->find(name)) {
      *field = read_digest(*value);
      if (!*field) {
        return std::nullopt;
      }
    }
  }
  return result;
}

}  // namespace vortan
