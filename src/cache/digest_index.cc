#include "cache/digest_index.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "cache/fingerprint.h"
#include "util/parse_integer.h"
#include "util/sha256.h"

namespace vortan {

namespace {

constexpr std::string_view k_header = "vortan-digests 1\n";
// Far beyond any project's index; a larger file is not ours.
constexpr std::size_t k_file_limit = std::size_t{512} << 20;
constexpr std::size_t k_digest_length = 64;

// Reads a number and the space after it.
template <typename Number>
bool take_number(std::string_view& text, Number& value) {
  auto number = take_integer<Number>(text);
  if (!number || !text.starts_with(' ')) {
    return false;
  }
  value = *number;
  text.remove_prefix(1);
  return true;
}

// Adds the line of one entry, as `parse` reads it, to `text`.
void append_entry(std::string& text, const std::string& relative, const DigestIndex::Entry& entry) {
  const platform::FileStat& s = entry.stat;
  text += entry.digest;
  char number[24];
  auto put = [&](auto value) {
    text.push_back(' ');
    text.append(number, std::to_chars(number, number + sizeof number, value).ptr);
  };
  for (std::uint64_t value : {s.device, s.inode, s.size, std::uint64_t{s.mode}}) {
    put(value);
  }
  for (std::int64_t value : {s.mtime_ns, s.ctime_ns, entry.read_ns}) {
    put(value);
  }
  put(relative.size());
  text.push_back(' ');
  text += relative;
  text.push_back('\n');
}

// Lines a full rewrite may leave to later appends before the file is
// written whole again: past this, an index that is mostly superseded lines
// would cost more to read than a rewrite costs.
constexpr std::size_t k_appended_slack = 1024;

}  // namespace

std::string DigestIndex::format(const Entries& entries) {
  std::string text(k_header);
  text.reserve(entries.size() * 160);
  for (const auto& [relative, entry] : entries) {
    append_entry(text, relative, entry);
  }
  return text;
}

std::optional<DigestIndex::Entries> DigestIndex::parse(std::string_view text) {
  if (!text.starts_with(k_header)) {
    return std::nullopt;
  }
  text.remove_prefix(k_header.size());
  Entries entries;
  while (!text.empty()) {
    Entry entry;
    if (text.size() <= k_digest_length || text[k_digest_length] != ' ' ||
        !is_hex_digest(text.substr(0, k_digest_length))) {
      return std::nullopt;
    }
    entry.digest = std::string(text.substr(0, k_digest_length));
    text.remove_prefix(k_digest_length + 1);
    platform::FileStat& s = entry.stat;
    std::size_t length = 0;
    if (!take_number(text, s.device) || !take_number(text, s.inode) || !take_number(text, s.size) ||
        !take_number(text, s.mode) || !take_number(text, s.mtime_ns) ||
        !take_number(text, s.ctime_ns) || !take_number(text, entry.read_ns) ||
        !take_number(text, length) || length == 0 || text.size() <= length ||
        text[length] != '\n') {
      return std::nullopt;
    }
    std::string relative(text.substr(0, length));
    text.remove_prefix(length + 1);
    entries.insert_or_assign(std::move(relative), std::move(entry));
  }
  return entries;
}

void DigestIndex::load_locked() {
  if (loaded_) {
    return;
  }
  loaded_ = true;
  if (file_.empty()) {
    return;
  }
  auto text = platform::read_file(file_, k_file_limit, platform::LastLink::Refuse);
  if (!text) {
    return;
  }
  if (auto entries = parse(*text)) {
    entries_ = std::move(*entries);
    lines_ = static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n')) - 1;
    appendable_ = true;
    return;
  }
  // A run that died while adding lines leaves the last one cut short: the
  // whole lines before it still hold. The next save writes the file whole.
  std::string_view whole(*text);
  whole = whole.substr(0, whole.rfind('\n') + 1);
  if (auto entries = parse(whole)) {
    entries_ = std::move(*entries);
  }
}

std::optional<std::string> DigestIndex::trusted_locked(const std::string& relative,
                                                       const platform::FileStat& stat) {
  auto found = entries_.find(relative);
  if (found == entries_.end() || !(found->second.stat == stat)) {
    return std::nullopt;
  }
  const std::int64_t newest_trusted =
      found->second.read_ns - std::chrono::nanoseconds(k_racy_window).count();
  if (stat.mtime_ns > newest_trusted || stat.ctime_ns > newest_trusted) {
    return std::nullopt;
  }
  found->second.used = true;
  return found->second.digest;
}

std::optional<std::string> DigestIndex::last_digest(const std::string& relative) {
  std::lock_guard lock(mutex_);
  load_locked();
  auto found = entries_.find(relative);
  if (found == entries_.end()) {
    return std::nullopt;
  }
  return found->second.digest;
}

std::optional<std::string> DigestIndex::find(const std::string& relative,
                                             const platform::FileStat& stat) {
  std::lock_guard lock(mutex_);
  load_locked();
  return trusted_locked(relative, stat);
}

void DigestIndex::find_each(
    std::size_t count,
    const std::function<std::pair<const std::string*, const platform::FileStat*>(std::size_t)>&
        file,
    const std::function<void(std::size_t, std::string)>& found) {
  std::lock_guard lock(mutex_);
  load_locked();
  for (std::size_t i = 0; i < count; ++i) {
    auto [relative, stat] = file(i);
    if (auto digest = trusted_locked(*relative, *stat)) {
      found(i, std::move(*digest));
    }
  }
}

std::optional<std::string> DigestIndex::find_or_claim(const std::string& relative,
                                                      const platform::FileStat& stat,
                                                      bool& claimed) {
  std::unique_lock lock(mutex_);
  load_locked();
  released_.wait(lock, [&] { return !claimed_.contains(relative); });
  claimed = false;
  if (auto digest = trusted_locked(relative, stat)) {
    return digest;
  }
  claimed_.insert(relative);
  claimed = true;
  return std::nullopt;
}

DigestIndex::Claim DigestIndex::try_claim(const std::string& relative,
                                          const platform::FileStat& stat, std::string& digest) {
  std::lock_guard lock(mutex_);
  load_locked();
  if (claimed_.contains(relative)) {
    return Claim::busy;
  }
  if (auto found = trusted_locked(relative, stat)) {
    digest = std::move(*found);
    return Claim::found;
  }
  claimed_.insert(relative);
  return Claim::claimed;
}

void DigestIndex::finish(const std::string& relative, const std::optional<std::string>& digest,
                         const platform::FileStat& before, const platform::FileStat& after,
                         std::int64_t read_ns) {
  {
    std::lock_guard lock(mutex_);
    claimed_.erase(relative);
    if (digest && before == after) {
      entries_.insert_or_assign(
          relative, Entry{.stat = after, .read_ns = read_ns, .digest = *digest, .used = true});
      changed_ = true;
      if (!file_.empty()) {
        added_.insert(relative);
      }
    }
  }
  released_.notify_all();
}

Status DigestIndex::save() {
  std::string text;
  bool whole = false;
  {
    std::lock_guard lock(mutex_);
    if (!changed_ || file_.empty()) {
      return ok();
    }
    const bool prune = entries_.size() > k_kept_unused;
    whole =
        !appendable_ || prune || lines_ + added_.size() > 2 * entries_.size() + k_appended_slack;
    if (whole) {
      if (prune) {
        std::erase_if(entries_, [](const auto& item) { return !item.second.used; });
      }
      text = format(entries_);
    } else {
      // A few files read again: their lines go at the end, where they
      // supersede the earlier ones for the same paths, instead of the whole
      // index being written again.
      for (const auto& relative : added_) {
        if (auto found = entries_.find(relative); found != entries_.end()) {
          append_entry(text, relative, found->second);
        }
      }
    }
    changed_ = false;
    lines_ = whole ? entries_.size() : lines_ + added_.size();
    added_.clear();
    appendable_ = true;
  }
  if (!whole) {
    // A file replaced since it was read takes the lines just as well; one
    // that is gone, or that cannot take them, is written whole.
    if (platform::append_to_file(file_, text, platform::LastLink::Refuse)) {
      return ok();
    }
    std::lock_guard lock(mutex_);
    text = format(entries_);
    lines_ = entries_.size();
  }
  TRY(platform::create_untracked_directory(file_.parent_path()));
  return platform::replace_file(file_, text);
}

}  // namespace vortan
