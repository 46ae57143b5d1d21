#include "cache/remote_transfer.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "cache/fingerprint.h"
#include "cache/outputs.h"
#include "cache/remote_tree.h"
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

// The first version lists every output in the entry; the second also has
// trees (`outputDirectories`), which a reader of the first does not know.
constexpr std::int64_t k_meta_version = 1;
constexpr std::int64_t k_meta_version_with_trees = 2;
// Up to this many outputs, the entry lists each file, a form every reader
// of the first version restores; beyond it, the files below directories go
// into trees.
constexpr std::size_t k_outputs_listed_flat = 1000;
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
      .integer(meta.version)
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
      format->text != "vortan-remote-meta") {
    return std::nullopt;
  }
  auto version = integer_in(document->find("version"), 0, INT64_MAX);
  if (version != k_meta_version && version != k_meta_version_with_trees) {
    return std::nullopt;
  }
  auto duration = integer_in(document->find("duration_ns"), 0, INT64_MAX);
  const JsonValue* modes = document->find("modes");
  if (!duration || modes == nullptr || modes->kind != JsonValue::Kind::Array) {
    return std::nullopt;
  }
  RemoteMeta meta;
  meta.version = *version;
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
  // An entry with trees signs them in a second form: the first one's lines,
  // then each tree's root object.
  std::string text =
      entry.output_directories.empty() ? "vortan-signed-entry 1\n" : "vortan-signed-entry 2\n";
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
  if (!entry.output_directories.empty()) {
    std::vector<const RemoteOutputDirectory*> directories;
    for (const RemoteOutputDirectory& directory : entry.output_directories) {
      directories.push_back(&directory);
    }
    std::sort(directories.begin(), directories.end(),
              [](const auto* a, const auto* b) { return a->path < b->path; });
    text += "directories " + std::to_string(directories.size()) + "\n";
    for (const RemoteOutputDirectory* directory : directories) {
      text += "directory " + directory->tree_digest.hash + " " +
              std::to_string(directory->tree_digest.size_bytes) + " " +
              std::to_string(directory->path.size()) + " " + directory->path + "\n";
    }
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

// A file the entry restores: from its own list or one of its trees.
struct Planned {
  std::string path;
  BlobDigest digest;
  std::uint32_t mode = 0;
};

// Whether the listing would leave out each of `files` (sorted by path), by
// `policy`, asked in path order from this thread: the policy's judge keeps
// the ignore rules of the directories it has read for the paths after.
std::vector<char> listing_skips_each(const std::vector<Planned>& files,
                                     const RestorePolicy& policy) {
  std::vector<char> skipped(files.size(), 0);
  if (!policy.listing_skips) {
    return skipped;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    skipped[i] = policy.listing_skips(files[i].path) ? 1 : 0;
  }
  return skipped;
}

// Why the entry may not restore `files` (sorted by path) for `task`, or
// nothing when every path is one a local run could have recorded. Adds the
// claimed sizes to `claimed`, with an overflow check.
std::optional<RestoreOutcome> refuse_paths(const std::vector<Planned>& files,
                                           const TaskConfig& task, const RestorePolicy& policy,
                                           std::uint64_t& claimed) {
  // Only paths a local run of the task could have recorded are ever
  // written; an entry naming anything else (a source file, vortan's state,
  // a hidden or ignored path no output names) is refused whole.
  // Claims are added with a check: sizes that wrap around would pass the
  // free-space check and stream on without end.
  bool overflows = false;
  std::vector<char> skipped = listing_skips_each(files, policy);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& path = files[i].path;
    if (!may_restore_path(task.outputs, path) || skipped[i] != 0) {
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
  return std::nullopt;
}

void sort_by_path(std::vector<Planned>& files) {
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
}

// Fetches the tree objects `digests` through `.vortan/staging`, several at
// once, and reads them back; the staged copies go when this returns.
Result<std::vector<std::string>> fetch_tree_objects(RemoteCache& remote,
                                                    const std::filesystem::path& directory,
                                                    const std::vector<BlobDigest>& digests) {
  Staged staged(directory);
  std::vector<BlobFetch> fetches;
  fetches.reserve(digests.size());
  for (const BlobDigest& digest : digests) {
    fetches.push_back({digest, staged.next()});
  }
  TRY(remote.get_blobs(fetches));
  std::vector<std::string> texts;
  texts.reserve(digests.size());
  for (const BlobFetch& fetch : fetches) {
    auto text =
        platform::read_file(fetch.destination, k_tree_object_limit, platform::LastLink::Refuse);
    if (!text) {
      return text.error();
    }
    texts.push_back(std::move(*text));
  }
  return texts;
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
  std::vector<Planned> files;
  for (const RemoteOutputFile& file : entry.output_files) {
    if (file.path != k_remote_meta_path) {
      files.push_back({file.path, file.digest, 0});
    } else if (meta_file) {
      return outcome(Kind::Unusable, "the entry lists vortan's metadata twice");
    } else {
      meta_file = file;
    }
  }
  if (!meta_file) {
    return outcome(Kind::Unusable, "the entry was not written by vortan (no metadata)");
  }
  sort_by_path(files);
  // The entry's own list is judged before anything is fetched; the files of
  // its trees are judged by the same rules once the trees are read.
  std::uint64_t claimed = meta_file->digest.size_bytes;
  if (auto refused = refuse_paths(files, task, policy, claimed)) {
    return *refused;
  }
  if (meta_file->digest.size_bytes > k_meta_limit) {
    return outcome(Kind::Unusable, "the entry's metadata is too large");
  }

  auto directory = staging_directory(root);
  if (!directory) {
    return outcome(Kind::LocalFault, directory.error().message);
  }
  auto beyond_free_space = [&]() -> std::optional<RestoreOutcome> {
    auto free = platform::free_space(*directory);
    if (free && claimed > *free) {
      return outcome(Kind::Unusable, "the entry claims " + std::to_string(claimed) +
                                         " bytes, more than the free space");
    }
    return std::nullopt;
  };
  if (auto refused = beyond_free_space()) {
    return *refused;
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
  // Trees come with the second version of the metadata, so that a reader
  // that knows only the first refuses such an entry rather than restoring
  // its list of files without the trees.
  std::optional<RemoteMeta> meta = parse_remote_meta(*meta_text);
  if (!meta || meta->modes.size() != files.size() ||
      (meta->version == k_meta_version) != entry.output_directories.empty()) {
    return outcome(Kind::Unusable, "the entry's metadata is of another version");
  }
  // A reader that trusts keys takes nothing a server could have made up:
  // the signature covers every path, digest and mode of the entry's list
  // and the root object of every tree (which names everything below it by
  // digest), and is checked before any tree or blob of an output is fetched.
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
  for (std::size_t i = 0; i < files.size(); ++i) {
    files[i].mode = meta->modes[i];
  }
  if (!entry.output_directories.empty()) {
    auto trees =
        expand_trees(entry.output_directories, [&](const std::vector<BlobDigest>& digests) {
          return fetch_tree_objects(remote, *directory, digests);
        });
    if (!trees) {
      return unusable_or_error(trees.error());
    }
    files.reserve(files.size() + trees->size());
    for (TreeFile& file : *trees) {
      files.push_back({std::move(file.path), file.digest, file.mode});
    }
    sort_by_path(files);
    claimed = meta_file->digest.size_bytes;
    if (auto refused = refuse_paths(files, task, policy, claimed)) {
      return *refused;
    }
    if (auto refused = beyond_free_space()) {
      return *refused;
    }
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
  for (const Planned& file : files) {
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

  // Every blob arrives and is checked before any file of the project
  // changes; several are fetched at once.
  std::vector<BlobFetch> fetches;
  fetches.reserve(files.size());
  for (const Planned& file : files) {
    fetches.push_back({file.digest, staged.next()});
  }
  if (Status fetched = remote.get_blobs(fetches); !fetched) {
    return unusable_or_error(fetched.error());
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (Status set =
            platform::set_permissions(fetches[i].destination, files[i].mode & k_restored_bits);
        !set) {
      return outcome(Kind::LocalFault, set.error().message);
    }
  }
  // A first look at every path before anything moves, so that a change
  // found at the last moment seldom leaves some files moved.
  // Each directory is entered afresh after the download, once for its files.
  tree->forget_open_directory();
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto now = tree->examine(files[i].path);
    if (!now || *now != found[i]) {
      return changed_since(i);
    }
  }
  // Sorted by path, files of one directory come one after another: their
  // parents are made once.
  std::string_view parents_made;
  for (const Planned& file : files) {
    std::string_view parent = std::string_view(file.path).substr(0, file.path.rfind('/') + 1);
    if (!parent.empty() && parent == parents_made) {
      continue;
    }
    if (Status made = tree->make_parents(file.path); !made) {
      tree->remove_created_directories();
      return outcome(Kind::Blocked, made.error().message);
    }
    parents_made = parent;
  }
  tree->forget_open_directory();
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
                                      .mode = files[i].mode & k_restored_bits,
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
  // Many outputs: those below a directory go into trees, one per top-level
  // directory, so the entry stays small however many there are.
  const bool use_trees = sorted.size() > k_outputs_listed_flat;
  std::vector<TreeFile> in_trees;
  for (const RecordedOutput& output : sorted) {
    if (use_trees && output.path.find('/') != std::string::npos) {
      in_trees.push_back({output.path, BlobDigest{output.sha256, output.size}, output.mode});
      continue;
    }
    meta.modes.push_back(output.mode);
    entry.output_files.push_back(
        RemoteOutputFile{.path = output.path,
                         .digest = BlobDigest{output.sha256, output.size},
                         .is_executable = (output.mode & k_executable_bits) != 0});
  }
  BuiltTrees trees;
  if (!in_trees.empty()) {
    TRY_ASSIGN(trees, build_trees(in_trees));
    entry.output_directories = trees.directories;
    meta.version = k_meta_version_with_trees;
  }
  // What a reader would refuse is never sent; room is left for the two
  // digests of captured output and the metadata's own (whose size, signed
  // or not, takes a few digits).
  constexpr std::size_t k_other_digests = 512;
  if (format_action_result(entry).size() + k_other_digests > k_action_limit) {
    return entry_fault("the entry would name more files than a reader accepts");
  }
  for (const auto& [digest, text] : trees.objects) {
    if (text.size() > k_tree_object_limit) {
      return entry_fault("a directory of the outputs holds more files than a reader accepts");
    }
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
  std::vector<BlobUpload> uploads;
  uploads.reserve(outputs.size());
  for (const RecordedOutput& output : outputs) {
    uploads.push_back({BlobDigest{output.sha256, output.size}, root / output.path});
  }
  TRY(remote.put_blob_files(uploads));
  // Each tree object after the files and objects it names.
  for (const auto& [digest, text] : trees.objects) {
    TRY(remote.put_blob_bytes(digest, text));
  }
  // Only now that every blob it names is stored does the entry appear.
  return remote.put_action(key, entry);
}

}  // namespace vortan
