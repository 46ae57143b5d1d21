#include "cache/fingerprint.h"

#include <memory>

#include "config/task_inputs.h"
#include "util/sha256.h"
#include "util/utf8.h"
#include "platform/files.h"
#include "platform/walk.h"

namespace vortan {

namespace {

// Files are fed in pieces of this size, so a large input never sits in
// memory whole.
constexpr std::size_t k_chunk_size = std::size_t{256} * 1024;

// The file's relative path, then its bytes. A read error fails the whole
// fingerprint, so what was fed before it does not matter.
Status feed_file(Sha256& digest, const platform::WalkEntry& entry,
                 const std::filesystem::path& root, std::vector<char>& buffer) {
  digest.update(lossy_utf8(entry.relative));
  Status read = platform::read_file_in_pieces(entry.dir_fd, std::string(entry.name), buffer,
                                              [&](std::string_view piece) { digest.update(piece); });
  if (!read) {
    return wrap(read.error(),
                "Failed to read file: " + platform::display_path(root, entry.relative));
  }
  return ok();
}

}  // namespace

Result<InputSelector> InputSelector::compile(const std::vector<std::string>& inputs) {
  InputSelector selector;
  std::vector<std::string> globs;
  for (const auto& text : inputs) {
    TaskInput input = classify_input(text);
    (input.is_glob() ? globs : selector.paths_).push_back(input.text);
    selector.roots_.push_back(input.base);
    selector.everywhere_ = selector.everywhere_ || selector.roots_.back().empty();
  }
  TRY_ASSIGN(selector.globs_, GlobSet::compile(globs));
  return selector;
}

bool InputSelector::selects(std::string_view relative) const {
  for (const auto& path : paths_) {
    if (is_at_or_below(relative, path)) {
      return true;
    }
  }
  return globs_.matches(relative);
}

bool InputSelector::may_hold(std::string_view relative) const {
  if (everywhere_) {
    return true;
  }
  for (const auto& root : roots_) {
    if (is_at_or_below(relative, root) || is_at_or_below(root, relative)) {
      return true;
    }
  }
  return false;
}

Result<std::string> compute_fingerprint(const std::filesystem::path& root,
                                        const std::vector<std::string>& inputs,
                                        const FingerprintOptions& options) {
  TRY_ASSIGN(InputSelector selector, InputSelector::compile(inputs));
  TRY_ASSIGN(Sha256 digest, Sha256::create());
  std::vector<char> buffer(k_chunk_size);

  platform::WalkOptions walk;
  walk.settings = options.settings;
  walk.named = selector.named_paths();
  if (options.prune) {
    walk.enter = [&selector](std::string_view relative) { return selector.may_hold(relative); };
  }
  TRY(platform::walk_ignoring(root, walk, [&](const platform::WalkEntry& entry) -> Status {
    if (!entry.regular_file || !selector.selects(entry.relative)) {
      return ok();
    }
    return feed_file(digest, entry, root, buffer);
  }));
  return digest.finish_hex();
}

}  // namespace vortan
