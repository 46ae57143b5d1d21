/*
 * Finds the files a task's outputs select, describes each by size, mode and SHA-256, and checks
 * later whether they are still the same. Listing gives the paths, `record_outputs` describes them
 * after looking up what was known of each, and `verify_outputs` compares a record with the disk.
 * Both go through `examine_output`, which reads a file only when its metadata cannot vouch for the
 * digest already known. The listing and `listing_skipper` build their walk options in
 * `output_walk`, so they apply the same exceptions to the ignore rules.
 */
#include "cache/outputs.h"

#include <algorithm>

#include "config/task_inputs.h"
#include "platform/files.h"
#include "platform/walk.h"
#include "util/sha256.h"

namespace vortan {

namespace {

// Files are hashed through one buffer of this size, 262144 bytes, so memory use does not grow with
// the file.
constexpr std::size_t k_chunk_size = std::size_t{256} * 1024;
// Drops the file type bits from the mode and keeps the permissions with setuid, setgid and sticky:
// 0100644 becomes 0644.
constexpr std::uint32_t k_permission_bits = 07777;

// Identifies one state of one file: replacing it changes the inode, writing to it the times. The
// size is not part of the token, so callers compare it separately.
std::string stat_token(const platform::FileStat& stat) {
  return std::to_string(stat.device) + "." + std::to_string(stat.inode) + "." +
         std::to_string(stat.mtime_ns) + "." + std::to_string(stat.ctime_ns);
}

// The walk that lists `outputs`: the directories and files they name are
// reached even when hidden or ignored.
platform::WalkOptions output_walk(const std::vector<std::string>& outputs,
                                  const platform::IgnoreSettings& settings) {
  platform::WalkOptions walk;
  walk.settings = settings;
  for (const std::string& text : outputs) {
    TaskInput output = classify_input(text);
    // An output without a base directory names nothing to enter, so ignored directories stay
    // closed to it.
    if (!output.base.empty()) {
      walk.named.push_back(output.base);
    }
  }
  return walk;
}

}  // namespace

Result<std::vector<std::string>> list_outputs(const std::filesystem::path& root,
                                              const std::vector<std::string>& outputs,
                                              const platform::IgnoreSettings& settings) {
  TRY_ASSIGN(OutputListing listing, list_output_entries(root, outputs, settings));
  return std::move(listing.files);
}

Result<OutputListing> list_output_entries(const std::filesystem::path& root,
                                          const std::vector<std::string>& outputs,
                                          const platform::IgnoreSettings& settings) {
  OutputListing listing;
  // No outputs means no files, and saves compiling patterns and walking the tree.
  if (outputs.empty()) {
    return listing;
  }
  TRY_ASSIGN(InputSelector selector, InputSelector::compile(outputs));
  platform::WalkOptions walk = output_walk(outputs, settings);
  // Keeps the walk out of directories where no selected file can lie. The selector is captured by
  // reference and outlives the walk, which ends inside this function.
  walk.enter = [&selector](std::string_view relative) { return selector.may_hold(relative); };
  std::vector<std::string>& found = listing.files;
  TRY(platform::walk_ignoring(root, walk, [&](const platform::WalkEntry& entry) -> Status {
    bool selected = selector.selects(entry.relative);
    if (entry.regular_file && selected) {
      found.emplace_back(entry.relative);
    }
    // Tested apart from the file case above, so one entry may land in both lists. A link that
    // could lead to selected files counts even when it is not selected itself.
    if (entry.kind == platform::EntryKind::Symlink &&
        (selected || selector.may_hold(entry.relative))) {
      listing.links.emplace_back(entry.relative);
    }
    return ok();
  }));
  // `std::unique` removes only neighbouring duplicates, so the sort has to come first.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return listing;
}

std::function<bool(const std::string& path)> listing_skipper(
    const std::filesystem::path& root, const std::vector<std::string>& outputs,
    const platform::IgnoreSettings& settings) {
  // Copies of the returned function share this one object, and with it whatever it has read so
  // far.
  auto exclusions =
      std::make_shared<platform::WalkExclusions>(root, output_walk(outputs, settings));
  return [exclusions](const std::string& path) { return exclusions->excludes(path); };
}

Result<RecordedOutput> examine_output(const std::filesystem::path& root, const std::string& path,
                                      const RecordedOutput* previous, std::int64_t now_ns) {
  auto failed = [&](const Error& error) {
    return wrap(error, "Failed to read file: " + platform::display_path(root, path));
  };
  // Metadata first: a write during the read moves the ctime, so the next
  // look reads the file again.
  auto stat = platform::stat_path(root / path);
  if (!stat) {
    return failed(stat.error());
  }
  if (!platform::is_regular(*stat)) {
    return failed(make_error("not a regular file"));
  }
  RecordedOutput output;
  output.path = path;
  output.size = stat->size;
  output.mode = stat->mode & k_permission_bits;
  // A file written twice in quick succession can keep the same timestamps, so times later than
  // this limit do not prove that the content stayed the same.
  const std::int64_t newest_trusted = now_ns - std::chrono::nanoseconds(k_racy_window).count();
  std::string token = stat_token(*stat);
  // Otherwise `stat` stays empty. A real token contains dots and so never equals it, which makes
  // the next look read the file.
  if (stat->mtime_ns <= newest_trusted && stat->ctime_ns <= newest_trusted) {
    output.stat = token;
  }
  // The digest is reused without opening the file, while size and mode in the result still come
  // from the fresh stat.
  if (previous != nullptr && previous->path == path && previous->stat == token &&
      previous->size == output.size) {
    output.sha256 = previous->sha256;
    return output;
  }
  TRY_ASSIGN(Sha256 digest, Sha256::create());
  std::vector<char> buffer(k_chunk_size);
  std::uint64_t read = 0;
  Status status = platform::read_file_in_pieces(root / path, buffer, [&](std::string_view piece) {
    read += piece.size();
    digest.update(piece);
  });
  if (!status) {
    return failed(status.error());
  }
  // The size that goes with the digest is what was read.
  output.size = read;
  TRY_ASSIGN(output.sha256, digest.finish_hex());
  return output;
}

Result<std::vector<RecordedOutput>> record_outputs(const std::filesystem::path& root,
                                                   const std::vector<std::string>& paths,
                                                   const std::vector<RecordedOutput>& previous,
                                                   std::int64_t now_ns) {
  std::vector<RecordedOutput> recorded;
  recorded.reserve(paths.size());
  for (const std::string& path : paths) {
    // `previous` is in path order, as every record keeps it.
    auto before = std::lower_bound(
        previous.begin(), previous.end(), path,
        [](const RecordedOutput& output, const std::string& key) { return output.path < key; });
    // `lower_bound` gives the first path not less than the one sought: looking for "b" among "a"
    // and "c" finds "c", so equality must be checked before its digest may be used.
    const RecordedOutput* known =
        before != previous.end() && before->path == path ? &*before : nullptr;
    // The first output that cannot be examined ends the whole call with its error; no partial list
    // is returned.
    TRY_ASSIGN(RecordedOutput output, examine_output(root, path, known, now_ns));
    recorded.push_back(std::move(output));
  }
  return recorded;
}

std::optional<std::vector<RecordedOutput>> verify_outputs(
    const std::filesystem::path& root, const std::vector<RecordedOutput>& recorded,
    std::int64_t now_ns) {
  std::vector<RecordedOutput> now;
  now.reserve(recorded.size());
  for (const RecordedOutput& output : recorded) {
    // The recorded output serves as its own `previous`, so a file whose metadata is unchanged
    // costs a stat and no read.
    auto current = examine_output(root, output.path, &output, now_ns);
    if (!current || current->sha256 != output.sha256 || current->size != output.size ||
        current->mode != output.mode) {
      return std::nullopt;
    }
    // Keeps the fresh description: metadata too recent to be trusted when it was recorded may have
    // aged enough to be kept now, which spares the next read.
    now.push_back(std::move(*current));
  }
  return now;
}

}  // namespace vortan
