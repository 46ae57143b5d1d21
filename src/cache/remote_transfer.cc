#include "cache/remote_transfer.h"

#include <algorithm>
#include <charconv>

#include "cache/fingerprint.h"
#include "cache/outputs.h"
#include "cache/task_cache.h"
#include "config/task_inputs.h"
#include "platform/files.h"
#include "runner/run_command.h"
#include "util/sha256.h"

namespace vortan {

namespace {

constexpr std::uint64_t k_meta_version = 1;
// The metadata holds a number per output; a larger blob is not ours.
constexpr std::uint64_t k_meta_limit = std::uint64_t{8} << 20;
// Only permission bits travel; set-user-ID and the like are never restored.
constexpr std::uint32_t k_restored_bits = 0777;
constexpr std::uint32_t k_executable_bits = 0111;

// Moves `text` past `literal` at its front; false when it is not there.
bool take_literal(std::string_view& text, std::string_view literal) {
  if (!text.starts_with(literal)) {
    return false;
  }
  text.remove_prefix(literal.size());
  return true;
}

std::optional<std::uint64_t> take_number(std::string_view& text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) {
    return std::nullopt;
  }
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

// Removes every temporary file of an abandoned restore.
void discard(const std::vector<std::filesystem::path>& temporaries) {
  for (const auto& path : temporaries) {
    platform::remove_file(path);
  }
}

// Uploads captured output and returns its address: small output straight
// from memory, spilled output streamed through a temporary file in the cache
// directory.
Result<BlobDigest> upload_captured(RemoteCache& remote, const std::filesystem::path& root,
                                   const CapturedOutput& output) {
  TRY_ASSIGN(Sha256 digest, Sha256::create());
  TRY(output.for_each_piece([&](std::string_view piece) { digest.update(piece); }));
  BlobDigest address;
  address.size_bytes = output.size();
  TRY_ASSIGN(address.hash, digest.finish_hex());
  if (output.size() <= CapturedOutput::k_memory_limit) {
    TRY(remote.put_blob_bytes(address, output.text()));
    return address;
  }
  std::filesystem::path directory = root / k_cache_directory;
  (void)platform::create_untracked_directory(root / ".vortan");
  TRY(platform::make_directory(directory));
  std::filesystem::path spill = platform::temporary_sibling(directory / "output");
  TRY(platform::create_file(spill, ""));
  Status copied = ok();
  Status read = output.for_each_piece([&](std::string_view piece) {
    if (copied) {
      copied = platform::append_to_file(spill, piece);
    }
  });
  Status sent = !read ? read : !copied ? copied : remote.put_blob_file(address, spill);
  platform::remove_file(spill);
  TRY(sent);
  return address;
}

}  // namespace

std::string format_remote_meta(const RemoteMeta& meta) {
  std::string json = R"({"format":"vortan-remote-meta","version":)" +
                     std::to_string(k_meta_version) + R"(,"duration_ns":)" +
                     std::to_string(std::max<std::int64_t>(meta.duration.count(), 0)) +
                     R"(,"modes":[)";
  for (std::size_t i = 0; i < meta.modes.size(); ++i) {
    json += (i == 0 ? "" : ",") + std::to_string(meta.modes[i]);
  }
  return json + "]}";
}

std::optional<RemoteMeta> parse_remote_meta(std::string_view json) {
  RemoteMeta meta;
  if (!take_literal(json, R"({"format":"vortan-remote-meta","version":)")) {
    return std::nullopt;
  }
  auto version = take_number(json);
  if (!version || *version != k_meta_version || !take_literal(json, R"(,"duration_ns":)")) {
    return std::nullopt;
  }
  auto duration = take_number(json);
  if (!duration || *duration > static_cast<std::uint64_t>(INT64_MAX) ||
      !take_literal(json, R"(,"modes":[)")) {
    return std::nullopt;
  }
  meta.duration = std::chrono::nanoseconds(static_cast<std::int64_t>(*duration));
  if (!take_literal(json, "]")) {
    do {
      auto mode = take_number(json);
      if (!mode || *mode > 07777) {
        return std::nullopt;
      }
      meta.modes.push_back(static_cast<std::uint32_t>(*mode));
    } while (take_literal(json, ","));
    if (!take_literal(json, "]")) {
      return std::nullopt;
    }
  }
  if (json != "}") {
    return std::nullopt;
  }
  return meta;
}

Result<std::optional<std::vector<RecordedOutput>>> restore_from_remote(
    RemoteCache& remote, const std::string& key, const std::filesystem::path& root,
    const TaskConfig& task) {
  TRY_ASSIGN(std::optional<ActionResult> entry, remote.get_action(key));
  if (!entry) {
    return std::optional<std::vector<RecordedOutput>>();
  }
  if (!is_accepted(entry->exit_code, task.allow_exit_codes)) {
    return make_error("the cached entry records a failed run (exit code " +
                      std::to_string(entry->exit_code) + ")");
  }
  std::optional<RemoteOutputFile> meta_file;
  std::vector<RemoteOutputFile> files;
  for (const RemoteOutputFile& file : entry->output_files) {
    if (file.path != k_remote_meta_path) {
      files.push_back(file);
    } else if (meta_file) {
      return make_error("the cached entry lists vortan's metadata twice");
    } else {
      meta_file = file;
    }
  }
  if (!meta_file) {
    return make_error("the cached entry was not written by vortan (no metadata)");
  }
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  // Only files the task itself declares are ever written: an entry naming
  // anything else (a source file, vortan's state) is refused whole.
  TRY_ASSIGN(InputSelector selector, InputSelector::compile(task.outputs));
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& path = files[i].path;
    if ((i > 0 && files[i - 1].path == path) || !selector.selects(path) ||
        is_at_or_below(path, ".vortan") || path.empty()) {
      return make_error("the cached entry names '" + path +
                        "', which is not one of the task's outputs");
    }
  }
  if (meta_file->digest.size_bytes > k_meta_limit) {
    return make_error("the cached entry's metadata is too large");
  }

  // The metadata is read from the cache directory, never the project.
  std::filesystem::path directory = root / k_cache_directory;
  (void)platform::create_untracked_directory(root / ".vortan");
  TRY(platform::make_directory(directory));
  std::filesystem::path meta_temporary = platform::temporary_sibling(directory / "meta");
  Result<BlobDigest> got_meta = remote.get_blob(meta_file->digest, meta_temporary);
  Result<std::string> meta_text = got_meta ? platform::read_file(meta_temporary, k_meta_limit)
                                           : Result<std::string>(got_meta.error());
  platform::remove_file(meta_temporary);
  TRY(meta_text);
  TRY_ASSIGN(std::string meta_hash, sha256_hex(*meta_text));
  if (meta_hash != meta_file->digest.hash || meta_text->size() != meta_file->digest.size_bytes) {
    return make_error("the cached entry's metadata does not match its digest");
  }
  std::optional<RemoteMeta> meta = parse_remote_meta(*meta_text);
  if (!meta || meta->modes.size() != files.size()) {
    return make_error("the cached entry's metadata is of another version");
  }

  // Every blob arrives and is checked before any file of the project
  // changes.
  std::vector<std::filesystem::path> temporaries;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const RemoteOutputFile& file = files[i];
    std::filesystem::path target = root / file.path;
    Status ready = platform::make_directories(target.parent_path());
    std::filesystem::path temporary = platform::temporary_sibling(target);
    if (ready) {
      temporaries.push_back(temporary);
      // The length and digest of what streamed in, taken as it arrived.
      auto arrived = remote.get_blob(file.digest, temporary);
      if (!arrived) {
        ready = arrived.error();
      } else if (*arrived != file.digest) {
        ready = make_error("the blob of '" + file.path + "' does not match its digest");
      }
    }
    if (ready) {
      ready = platform::set_permissions(temporary, meta->modes[i] & k_restored_bits);
    }
    if (!ready) {
      discard(temporaries);
      return ready.error();
    }
  }
  std::vector<RecordedOutput> restored;
  restored.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    Status moved = platform::rename_path(temporaries[i], root / files[i].path);
    if (!moved) {
      discard({temporaries.begin() + static_cast<std::ptrdiff_t>(i), temporaries.end()});
      return moved.error();
    }
    restored.push_back(RecordedOutput{.path = files[i].path,
                                      .size = files[i].digest.size_bytes,
                                      .mode = meta->modes[i] & k_restored_bits,
                                      .sha256 = files[i].digest.hash,
                                      .stat = std::nullopt});
  }
  return std::optional<std::vector<RecordedOutput>>(std::move(restored));
}

Status upload_to_remote(RemoteCache& remote, const std::string& key,
                        const std::filesystem::path& root,
                        const std::vector<RecordedOutput>& outputs, const TaskResult& result) {
  ActionResult entry;
  entry.exit_code = result.exit_code;
  RemoteMeta meta;
  meta.duration = result.duration;
  for (const RecordedOutput& output : outputs) {
    meta.modes.push_back(output.mode);
  }
  std::string meta_text = format_remote_meta(meta);
  BlobDigest meta_digest;
  meta_digest.size_bytes = meta_text.size();
  TRY_ASSIGN(meta_digest.hash, sha256_hex(meta_text));
  TRY(remote.put_blob_bytes(meta_digest, meta_text));
  if (!result.captured_stdout.empty()) {
    TRY_ASSIGN(entry.stdout_digest, upload_captured(remote, root, result.captured_stdout));
  }
  if (!result.captured_stderr.empty()) {
    TRY_ASSIGN(entry.stderr_digest, upload_captured(remote, root, result.captured_stderr));
  }
  for (const RecordedOutput& output : outputs) {
    BlobDigest digest{output.sha256, output.size};
    TRY(remote.put_blob_file(digest, root / output.path));
    entry.output_files.push_back(
        RemoteOutputFile{.path = output.path,
                         .digest = digest,
                         .is_executable = (output.mode & k_executable_bits) != 0});
  }
  entry.output_files.push_back(RemoteOutputFile{
      .path = std::string(k_remote_meta_path), .digest = meta_digest, .is_executable = false});
  std::sort(entry.output_files.begin(), entry.output_files.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  // Only now that every blob it names is stored does the entry appear.
  return remote.put_action(key, entry);
}

}  // namespace vortan
