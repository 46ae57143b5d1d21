#include "cache/remote_transfer.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "cache/fingerprint.h"
#include "cache/outputs.h"
#include "cache/task_cache.h"
#include "config/task_inputs.h"
#include "platform/files.h"
#include "platform/new_file.h"
#include "runner/run_command.h"
#include "util/json.h"
#include "util/sha256.h"
#include "util/utf8.h"

namespace vortan {

namespace {

constexpr std::int64_t k_meta_version = 1;
// The metadata holds a number per output; a larger blob is not ours.
constexpr std::uint64_t k_meta_limit = std::uint64_t{8} << 20;
// Only permission bits travel; set-user-ID and the like are never restored.
constexpr std::uint32_t k_restored_bits = 0777;
constexpr std::uint32_t k_executable_bits = 0111;

// The number held by `value` (a JSON number, never a string) within [`min`,
// `max`].
std::optional<std::int64_t> integer_in(const JsonValue* value, std::int64_t min, std::int64_t max) {
  if (value == nullptr || value->kind != JsonValue::Kind::Number) {
    return std::nullopt;
  }
  return value->as_integer(min, max);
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
  TRY(platform::create_untracked_directory(root / k_state_directory));
  TRY(platform::make_directory(directory));
  std::filesystem::path spill = platform::temporary_sibling(directory / "output");
  TRY(platform::create_file(spill, ""));
  Status copied = ok();
  Status read = output.for_each_piece([&](std::string_view piece) {
    if (copied) {
      copied = platform::append_to_file(spill, piece, platform::LastLink::Refuse);
    }
  });
  Status sent = !read ? read : !copied ? copied : remote.put_blob_file(address, spill);
  platform::remove_file(spill);
  TRY(sent);
  return address;
}

}  // namespace

std::string format_remote_meta(const RemoteMeta& meta) {
  // Compact, and its members in this order: older readers match the text.
  JsonWriter json(JsonWriter::Layout::compact);
  json.begin_object()
      .key("format")
      .string("vortan-remote-meta")
      .key("version")
      .integer(static_cast<std::int64_t>(k_meta_version))
      .key("duration_ns")
      .integer(std::max<std::int64_t>(meta.duration.count(), 0))
      .key("modes")
      .begin_array();
  for (std::uint32_t mode : meta.modes) {
    json.integer(mode);
  }
  json.end_array();
  if (!meta.signature.empty()) {
    json.key("signature").string(meta.signature);
  }
  json.end_object();
  return json.text();
}

std::optional<RemoteMeta> parse_remote_meta(std::string_view json) {
  auto document = parse_json(json, JsonLimits{.max_bytes = k_meta_limit});
  if (!document || document->kind != JsonValue::Kind::Object) {
    return std::nullopt;
  }
  const JsonValue* format = document->find("format");
  if (format == nullptr || format->kind != JsonValue::Kind::String ||
      format->text != "vortan-remote-meta" ||
      integer_in(document->find("version"), 0, INT64_MAX) != k_meta_version) {
    return std::nullopt;
  }
  auto duration = integer_in(document->find("duration_ns"), 0, INT64_MAX);
  const JsonValue* modes = document->find("modes");
  if (!duration || modes == nullptr || modes->kind != JsonValue::Kind::Array) {
    return std::nullopt;
  }
  RemoteMeta meta;
  meta.duration = std::chrono::nanoseconds(*duration);
  for (const JsonValue& item : modes->items) {
    auto mode = integer_in(&item, 0, 07777);
    if (!mode) {
      return std::nullopt;
    }
    meta.modes.push_back(static_cast<std::uint32_t>(*mode));
  }
  if (const JsonValue* signature = document->find("signature"); signature != nullptr) {
    if (signature->kind != JsonValue::Kind::String) {
      return std::nullopt;
    }
    meta.signature = signature->text;
  }
  return meta;
}

std::string signed_statement(const std::string& key, const ActionResult& entry,
                             const RemoteMeta& meta) {
  std::vector<const RemoteOutputFile*> files;
  for (const RemoteOutputFile& file : entry.output_files) {
    if (file.path != k_remote_meta_path) {
      files.push_back(&file);
    }
  }
  std::sort(files.begin(), files.end(),
            [](const auto* a, const auto* b) { return a->path < b->path; });
  auto digest = [](const std::optional<BlobDigest>& blob) {
    return blob ? blob->hash + " " + std::to_string(blob->size_bytes) : std::string("-");
  };
  std::string text = "vortan-signed-entry 1\n";
  text += "key " + key + "\n";
  text += "exit " + std::to_string(entry.exit_code) + "\n";
  text += "duration_ns " + std::to_string(std::max<std::int64_t>(meta.duration.count(), 0)) + "\n";
  text += "stdout " + digest(entry.stdout_digest) + "\n";
  text += "stderr " + digest(entry.stderr_digest) + "\n";
  text += "files " + std::to_string(files.size()) + "\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    // A mode the metadata lacks is written as one no real file has, so the
    // statement stays defined (and matches no signed one).
    std::uint32_t mode = i < meta.modes.size() ? meta.modes[i] : 0xFFFFFFFF;
    char octal[16];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
    text += "file " + files[i]->digest.hash + " " + std::to_string(files[i]->digest.size_bytes) +
            " " + octal + " " + std::to_string(files[i]->path.size()) + " " + files[i]->path + "\n";
  }
  return text;
}

bool may_restore_path(const std::vector<std::string>& outputs, std::string_view path) {
  if (path.empty() || is_at_or_below(path, k_state_directory)) {
    return false;
  }
  auto selector = InputSelector::compile(outputs);
  if (!selector || !selector->selects(path)) {
    return false;
  }
  for (std::size_t start = 0; start < path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    if (path[start] == '.') {
      std::string_view hidden = path.substr(0, end);
      bool named = std::any_of(outputs.begin(), outputs.end(), [&](const std::string& output) {
        return is_at_or_below(classify_input(output).base, hidden);
      });
      if (!named) {
        return false;
      }
    }
    start = end + 1;
  }
  return true;
}

namespace {

using Kind = RestoreOutcome::Kind;

RestoreOutcome outcome(Kind kind, std::string reason) {
  return RestoreOutcome{.kind = kind, .outputs = {}, .reason = std::move(reason)};
}

// The staged downloads of one restore, removed unless moved into place.
class Staged {
 public:
  explicit Staged(std::filesystem::path directory) : directory_(std::move(directory)) {}
  ~Staged() {
    for (const auto& path : paths_) {
      platform::remove_file(path);
    }
  }
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;

  std::filesystem::path next() {
    return paths_.emplace_back(directory_ / platform::staging_name());
  }
  const std::filesystem::path& at(std::size_t i) const { return paths_[i]; }
  void moved(std::size_t i) { paths_[i].clear(); }

 private:
  std::filesystem::path directory_;
  std::vector<std::filesystem::path> paths_;
};

// The staging directory below `root`, made if missing; the first call in a
// process also clears what killed runs left there.
Result<std::filesystem::path> staging_directory(const std::filesystem::path& root) {
  std::filesystem::path directory = root / k_staging_directory;
  TRY(platform::create_untracked_directory(root / k_state_directory));
  TRY(platform::make_directory(directory));
  static std::once_flag cleared;
  std::call_once(
      cleared, [&] { platform::remove_abandoned_staging(root, std::string(k_staging_directory)); });
  return directory;
}

// `status` as a restore's result: an entry fault makes the entry unusable,
// anything else is the transport's error.
Result<RestoreOutcome> unusable_or_error(const Error& error) {
  if (is_entry_fault(error)) {
    return outcome(Kind::Unusable, error.message);
  }
  return error;
}

Result<RestoreOutcome> restore_entry(RemoteCache& remote, const std::string& key,
                                     const Result<std::optional<ActionResult>>& looked_up,
                                     const std::filesystem::path& root, const TaskConfig& task,
                                     const RestorePolicy& policy) {
  if (!looked_up) {
    return unusable_or_error(looked_up.error());
  }
  if (!*looked_up) {
    return outcome(Kind::Absent, "");
  }
  const ActionResult& entry = **looked_up;
  if (!is_accepted(entry.exit_code, task.allow_exit_codes)) {
    return outcome(Kind::Unusable, "the entry records a failed run (exit code " +
                                       std::to_string(entry.exit_code) + ")");
  }
  std::optional<RemoteOutputFile> meta_file;
  std::vector<RemoteOutputFile> files;
  for (const RemoteOutputFile& file : entry.output_files) {
    if (file.path != k_remote_meta_path) {
      files.push_back(file);
    } else if (meta_file) {
      return outcome(Kind::Unusable, "the entry lists vortan's metadata twice");
    } else {
      meta_file = file;
    }
  }
  if (!meta_file) {
    return outcome(Kind::Unusable, "the entry was not written by vortan (no metadata)");
  }
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  // Only paths a local run of the task could have recorded are ever
  // written; an entry naming anything else (a source file, vortan's state,
  // a hidden or ignored path no output names) is refused whole.
  // Claims are added with a check: sizes that wrap around would pass the
  // free-space check below and stream on without end.
  std::uint64_t claimed = meta_file->digest.size_bytes;
  bool overflows = false;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& path = files[i].path;
    if (!may_restore_path(task.outputs, path) ||
        (policy.listing_skips && policy.listing_skips(path))) {
      return outcome(Kind::Unusable, "the entry names '" + path +
                                         "', which the task's outputs "
                                         "would not list");
    }
    // A file and a directory of one name cannot both be restored.
    if (i > 0 && (files[i - 1].path == path || is_at_or_below(path, files[i - 1].path))) {
      return outcome(Kind::Unusable,
                     "the entry names '" + path + "' below the file '" + files[i - 1].path + "'");
    }
    if (policy.is_input && policy.is_input(path)) {
      return outcome(Kind::Blocked, "'" + path + "' is one of the task's inputs");
    }
    overflows = overflows || __builtin_add_overflow(claimed, files[i].digest.size_bytes, &claimed);
  }
  if (overflows) {
    return outcome(Kind::Unusable, "the entry claims more bytes than a file system can hold");
  }
  if (meta_file->digest.size_bytes > k_meta_limit) {
    return outcome(Kind::Unusable, "the entry's metadata is too large");
  }

  // Nothing a user left there is ever replaced: each path holds nothing or
  // vortan's own unchanged file, whose metadata is kept to be compared
  // again at the move, since the download may take long.
  auto tree = platform::ContainedTree::open(root);
  if (!tree) {
    return outcome(Kind::LocalFault, tree.error().message);
  }
  std::vector<std::optional<platform::FileStat>> found;
  found.reserve(files.size());
  for (const RemoteOutputFile& file : files) {
    auto before = tree->examine(file.path);
    if (!before) {
      return outcome(Kind::Blocked, before.error().message);
    }
    if (*before && (!platform::is_regular(**before) ||
                    !(policy.may_replace && policy.may_replace(file.path)))) {
      return outcome(Kind::Blocked, "'" + file.path + "' is not the file vortan left there");
    }
    // What was judged is what stands there now.
    auto after = tree->examine(file.path);
    if (!after || *after != *before) {
      return outcome(Kind::Blocked, "'" + file.path + "' changed while it was examined");
    }
    found.push_back(*before);
  }
  auto changed_since = [&](std::size_t i) {
    return outcome(Kind::Blocked, "'" + files[i].path + "' changed while the entry was downloaded");
  };

  auto directory = staging_directory(root);
  if (!directory) {
    return outcome(Kind::LocalFault, directory.error().message);
  }
  auto free = platform::free_space(*directory);
  if (free && claimed > *free) {
    return outcome(Kind::Unusable, "the entry claims " + std::to_string(claimed) +
                                       " bytes, more than the free space");
  }
  Staged staged(*directory);

  // The metadata is read from the staging directory, never the project.
  std::filesystem::path meta_path = staged.next();
  if (auto got = remote.get_blob(meta_file->digest, meta_path); !got) {
    return unusable_or_error(got.error());
  }
  auto meta_text = platform::read_file(meta_path, k_meta_limit, platform::LastLink::Refuse);
  if (!meta_text) {
    return outcome(Kind::LocalFault, meta_text.error().message);
  }
  TRY_ASSIGN(std::string meta_hash, sha256_hex(*meta_text));
  if (meta_hash != meta_file->digest.hash || meta_text->size() != meta_file->digest.size_bytes) {
    return outcome(Kind::Unusable, "the entry's metadata does not match its digest");
  }
  std::optional<RemoteMeta> meta = parse_remote_meta(*meta_text);
  if (!meta || meta->modes.size() != files.size()) {
    return outcome(Kind::Unusable, "the entry's metadata is of another version");
  }
  // A reader that trusts keys takes nothing a server could have made up:
  // the signature covers every path, digest and mode the restore uses, and
  // is checked before any blob of an output is fetched.
  if (!policy.trusted_keys.empty()) {
    std::string statement = signed_statement(key, entry, *meta);
    bool trusted = std::any_of(policy.trusted_keys.begin(), policy.trusted_keys.end(),
                               [&](const Ed25519PublicKey& trusted_key) {
                                 return ed25519_verify(trusted_key, statement, meta->signature);
                               });
    if (!trusted) {
      return outcome(Kind::Untrusted, meta->signature.empty()
                                          ? "the entry is not signed"
                                          : "the entry is not signed by a trusted key");
    }
  }

  // Every blob arrives and is checked before any file of the project
  // changes.
  for (std::size_t i = 0; i < files.size(); ++i) {
    const RemoteOutputFile& file = files[i];
    std::filesystem::path temporary = staged.next();
    // The length and digest of what streamed in, taken as it arrived.
    auto arrived = remote.get_blob(file.digest, temporary);
    if (!arrived) {
      return unusable_or_error(arrived.error());
    }
    if (*arrived != file.digest) {
      return outcome(Kind::Unusable, "the blob of '" + file.path + "' does not match its digest");
    }
    if (Status set = platform::set_permissions(temporary, meta->modes[i] & k_restored_bits); !set) {
      return outcome(Kind::LocalFault, set.error().message);
    }
  }
  // A first look at every path before anything moves, so that a change
  // found at the last moment seldom leaves some files moved.
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto now = tree->examine(files[i].path);
    if (!now || *now != found[i]) {
      return changed_since(i);
    }
  }
  for (const RemoteOutputFile& file : files) {
    if (Status made = tree->make_parents(file.path); !made) {
      tree->remove_created_directories();
      return outcome(Kind::Blocked, made.error().message);
    }
  }
  std::vector<RecordedOutput> restored;
  restored.reserve(files.size());
  std::vector<platform::FileStat> moved_in;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The first staged file is the metadata.
    auto staged_stat = platform::stat_path(staged.at(i + 1));
    if (!staged_stat) {
      return outcome(Kind::LocalFault, staged_stat.error().message);
    }
    Result<bool> moved = tree->move_into(staged.at(i + 1), files[i].path, found[i]);
    if (!moved || !*moved) {
      // The files moved in where nothing stood are taken back; vortan's own
      // that they replaced are gone, and the local run writes them again.
      for (std::size_t j = 0; j < i; ++j) {
        if (!found[j]) {
          tree->remove_if_still(files[j].path, moved_in[j]);
        }
      }
      tree->remove_created_directories();
      return moved ? changed_since(i) : outcome(Kind::LocalFault, moved.error().message);
    }
    moved_in.push_back(*staged_stat);
    staged.moved(i + 1);
    restored.push_back(RecordedOutput{.path = files[i].path,
                                      .size = files[i].digest.size_bytes,
                                      .mode = meta->modes[i] & k_restored_bits,
                                      .sha256 = files[i].digest.hash,
                                      .stat = std::nullopt});
  }
  RestoreOutcome done;
  done.kind = Kind::Restored;
  done.outputs = std::move(restored);
  done.produced_in = meta->duration;
  done.stdout_digest = entry.stdout_digest;
  done.stderr_digest = entry.stderr_digest;
  return done;
}

}  // namespace

Result<RestoreOutcome> restore_from_remote(RemoteCache& remote, const std::string& key,
                                           const std::filesystem::path& root,
                                           const TaskConfig& task, const RestorePolicy& policy) {
  const auto started = std::chrono::steady_clock::now();
  Result<std::optional<ActionResult>> looked_up = remote.get_action(key);
  const auto lookup_time = std::chrono::steady_clock::now() - started;
  auto result = restore_entry(remote, key, looked_up, root, task, policy);
  if (result) {
    result->lookup_time = lookup_time;
  }
  return result;
}

void fetch_printed_output(RemoteCache& remote, const std::filesystem::path& root,
                          const RestoreOutcome& outcome, std::uint64_t limit, TaskResult& into) {
  auto directory = staging_directory(root);
  if (!directory) {
    return;
  }
  Staged staged(*directory);
  auto fetch = [&](const std::optional<BlobDigest>& digest, CapturedOutput& sink) {
    if (!digest || digest->size_bytes > limit) {
      return;
    }
    std::filesystem::path path = staged.next();
    if (!remote.get_blob(*digest, path)) {
      return;
    }
    if (auto text = platform::read_file(path, limit + 1, platform::LastLink::Refuse)) {
      (void)sink.append(*text);
    }
  };
  fetch(outcome.stdout_digest, into.captured_stdout);
  fetch(outcome.stderr_digest, into.captured_stderr);
}

Result<bool> is_signed_by(RemoteCache& remote, const std::string& key, const ActionResult& entry,
                          const std::filesystem::path& root, const Ed25519PublicKey& signer) {
  const RemoteOutputFile* meta_file = nullptr;
  for (const RemoteOutputFile& file : entry.output_files) {
    if (file.path == k_remote_meta_path) {
      meta_file = &file;
    }
  }
  if (meta_file == nullptr || meta_file->digest.size_bytes > k_meta_limit) {
    return false;
  }
  auto directory = staging_directory(root);
  if (!directory) {
    return false;
  }
  Staged staged(*directory);
  std::filesystem::path path = staged.next();
  if (auto got = remote.get_blob(meta_file->digest, path); !got) {
    if (is_entry_fault(got.error())) {
      return false;
    }
    return got.error();
  }
  auto text = platform::read_file(path, k_meta_limit, platform::LastLink::Refuse);
  auto meta = text ? parse_remote_meta(*text) : std::nullopt;
  return meta && ed25519_verify(signer, signed_statement(key, entry, *meta), meta->signature);
}

std::optional<std::string> unshareable_reason(const std::vector<RecordedOutput>& outputs,
                                              const std::vector<std::string>& links) {
  if (!links.empty()) {
    return "its outputs hold the symbolic link '" + lossy_utf8(links.front()) + "'";
  }
  for (const RecordedOutput& output : outputs) {
    if (!is_valid_utf8(output.path)) {
      return "the output path '" + lossy_utf8(output.path) + "' is not valid UTF-8";
    }
  }
  // Every file costs about 150 bytes of the entry (path, digest, size);
  // the precise size is checked when the entry is formatted.
  return std::nullopt;
}

Status upload_to_remote(RemoteCache& remote, const std::string& key,
                        const std::filesystem::path& root,
                        const std::vector<RecordedOutput>& outputs, const TaskResult& result,
                        const Ed25519SecretKey* signing_key) {
  ActionResult entry;
  entry.exit_code = result.exit_code;
  RemoteMeta meta;
  meta.duration = result.duration;
  std::vector<RecordedOutput> sorted = outputs;
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  for (const RecordedOutput& output : sorted) {
    meta.modes.push_back(output.mode);
    entry.output_files.push_back(
        RemoteOutputFile{.path = output.path,
                         .digest = BlobDigest{output.sha256, output.size},
                         .is_executable = (output.mode & k_executable_bits) != 0});
  }
  // What a reader would refuse is never sent; room is left for the two
  // digests of captured output and the metadata's own (whose size, signed
  // or not, takes a few digits).
  constexpr std::size_t k_other_digests = 512;
  if (format_action_result(entry).size() + k_other_digests > k_action_limit) {
    return entry_fault("the entry would name more files than a reader accepts");
  }
  if (!result.captured_stdout.empty()) {
    TRY_ASSIGN(entry.stdout_digest, upload_captured(remote, root, result.captured_stdout));
  }
  if (!result.captured_stderr.empty()) {
    TRY_ASSIGN(entry.stderr_digest, upload_captured(remote, root, result.captured_stderr));
  }
  if (signing_key != nullptr) {
    TRY_ASSIGN(meta.signature, signing_key->sign(signed_statement(key, entry, meta)));
  }
  std::string meta_text = format_remote_meta(meta);
  BlobDigest meta_digest;
  meta_digest.size_bytes = meta_text.size();
  TRY_ASSIGN(meta_digest.hash, sha256_hex(meta_text));
  entry.output_files.push_back(RemoteOutputFile{
      .path = std::string(k_remote_meta_path), .digest = meta_digest, .is_executable = false});
  std::sort(entry.output_files.begin(), entry.output_files.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  TRY(remote.put_blob_bytes(meta_digest, meta_text));
  for (const RecordedOutput& output : outputs) {
    TRY(remote.put_blob_file(BlobDigest{output.sha256, output.size}, root / output.path));
  }
  // Only now that every blob it names is stored does the entry appear.
  return remote.put_action(key, entry);
}

}  // namespace vortan
