#include "config/parsed_config.h"

#include <charconv>
#include <cstdint>
#include <utility>

#include "util/sha256.h"

namespace vortan {

namespace {

// Bumped whenever the layout below or what a parse yields changes; the
// version of the build is in the key as well.
constexpr std::string_view k_entry_header = "vortan-parsed-config 1\n";

// The records as numbers ("12;", "-3;") and counted strings ("5:hello").
class EntryWriter {
 public:
  void number(std::int64_t value) {
    out_ += std::to_string(value);
    out_ += ';';
  }
  void text(std::string_view value) {
    out_ += std::to_string(value.size());
    out_ += ':';
    out_ += value;
  }
  void flag(bool value) { number(value ? 1 : 0); }
  void texts(const std::vector<std::string>& values) {
    number(static_cast<std::int64_t>(values.size()));
    for (const auto& value : values) {
      text(value);
    }
  }
  void table(const std::map<std::string, std::string>& values) {
    number(static_cast<std::int64_t>(values.size()));
    for (const auto& [name, value] : values) {
      text(name);
      text(value);
    }
  }
  void maybe_text(const std::optional<std::string>& value) {
    flag(value.has_value());
    if (value) {
      text(*value);
    }
  }
  void maybe_flag(const std::optional<bool>& value) {
    flag(value.has_value());
    if (value) {
      flag(*value);
    }
  }
  void cache(const CacheConfig& cache) {
    // Every member is written: one added to the struct fails to compile here
    // until it is written and read as well.
    [[maybe_unused]] const auto& [remote, mode, python_env, trusted_keys] = cache;
    maybe_text(cache.remote);
    maybe_text(cache.mode);
    maybe_flag(cache.python_env);
    flag(cache.trusted_keys.has_value());
    if (cache.trusted_keys) {
      texts(*cache.trusted_keys);
    }
  }
  void task(const TaskConfig& task) {
    // As in `cache`: a member added to the struct fails to compile here.
    [[maybe_unused]] const auto& [cmd, description, hint, inputs, outputs, auto_inputs,
                                  audit_ignore, input_env, tags, allow_exit_codes, depends_on,
                                  ignore_errors, share, interactive, daemon, env, cwd, timeout,
                                  python_env] = task;
    text(task.cmd);
    text(task.description);
    maybe_text(task.hint);
    texts(task.inputs);
    texts(task.outputs);
    flag(task.auto_inputs);
    texts(task.audit_ignore);
    texts(task.input_env);
    texts(task.tags);
    number(static_cast<std::int64_t>(task.allow_exit_codes.size()));
    for (std::int32_t code : task.allow_exit_codes) {
      number(code);
    }
    texts(task.depends_on);
    flag(task.ignore_errors);
    flag(task.share);
    flag(task.interactive);
    flag(task.daemon);
    table(task.env);
    text(task.cwd);
    flag(task.timeout.has_value());
    if (task.timeout) {
      number(task.timeout->count());
    }
    maybe_flag(task.python_env);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads what `EntryWriter` wrote; the first fault makes every later read
// fail too, so a caller checks `ok()` once at the end.
class EntryReader {
 public:
  explicit EntryReader(std::string_view in) : in_(in) {}

  std::int64_t number() {
    const std::size_t end = in_.find(';', at_);
    std::int64_t value = 0;
    if (failed_ || end == std::string_view::npos || end == at_) {
      failed_ = true;
      return 0;
    }
    const char* first = in_.data() + at_;
    const char* last = in_.data() + end;
    auto [stop, error] = std::from_chars(first, last, value);
    if (error != std::errc() || stop != last) {
      failed_ = true;
      return 0;
    }
    at_ = end + 1;
    return value;
  }
  // A count of things that each take at least two bytes of what is left.
  std::size_t count() {
    const std::int64_t value = number();
    if (value < 0 || static_cast<std::uint64_t>(value) > (in_.size() - at_) / 2) {
      failed_ = true;
      return 0;
    }
    return static_cast<std::size_t>(value);
  }
  std::string text() {
    const std::size_t colon = in_.find(':', at_);
    if (failed_ || colon == std::string_view::npos) {
      failed_ = true;
      return {};
    }
    std::size_t size = 0;
    auto [stop, error] = std::from_chars(in_.data() + at_, in_.data() + colon, size);
    if (error != std::errc() || stop != in_.data() + colon || colon == at_ ||
        size > in_.size() - colon - 1) {
      failed_ = true;
      return {};
    }
    std::string value(in_.substr(colon + 1, size));
    at_ = colon + 1 + size;
    return value;
  }
  bool flag() {
    const std::int64_t value = number();
    if (value != 0 && value != 1) {
      failed_ = true;
    }
    return value == 1;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> values(count());
    for (auto& value : values) {
      value = text();
    }
    return values;
  }
  std::map<std::string, std::string> table() {
    std::map<std::string, std::string> values;
    for (std::size_t n = count(); n > 0 && !failed_; --n) {
      std::string name = text();
      std::string value = text();
      if (!values.emplace(std::move(name), std::move(value)).second) {
        failed_ = true;
      }
    }
    return values;
  }
  std::optional<std::string> maybe_text() { return flag() ? std::optional(text()) : std::nullopt; }
  std::optional<bool> maybe_flag() { return flag() ? std::optional(flag()) : std::nullopt; }
  CacheConfig cache() {
    CacheConfig cache;
    cache.remote = maybe_text();
    cache.mode = maybe_text();
    cache.python_env = maybe_flag();
    if (flag()) {
      cache.trusted_keys = texts();
    }
    return cache;
  }
  TaskConfig task() {
    TaskConfig task;
    task.cmd = text();
    task.description = text();
    task.hint = maybe_text();
    task.inputs = texts();
    task.outputs = texts();
    task.auto_inputs = flag();
    task.audit_ignore = texts();
    task.input_env = texts();
    task.tags = texts();
    task.allow_exit_codes.resize(count());
    for (std::int32_t& code : task.allow_exit_codes) {
      const std::int64_t value = number();
      if (value < INT32_MIN || value > INT32_MAX) {
        failed_ = true;
      }
      code = static_cast<std::int32_t>(value);
    }
    task.depends_on = texts();
    task.ignore_errors = flag();
    task.share = flag();
    task.interactive = flag();
    task.daemon = flag();
    task.env = table();
    task.cwd = text();
    if (flag()) {
      task.timeout = std::chrono::milliseconds(number());
    }
    task.python_env = maybe_flag();
    return task;
  }
  bool ok() const { return !failed_; }
  bool at_end() const { return at_ == in_.size(); }

 private:
  std::string_view in_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

}  // namespace

Result<std::string> parsed_config_key(std::string_view text, ConfigSource::Kind kind,
                                      std::string_view label, const platform::FileStat& identity,
                                      const platform::FileStat& program) {
  TRY_ASSIGN(Sha256 digest, Sha256::create());
  digest.update_counted(k_entry_header);
  digest.update_counted(VORTAN_VERSION);
  digest.update_number(kind == ConfigSource::Kind::Pyproject ? 1 : 0);
  digest.update_counted(label);
  for (const platform::FileStat* file : {&identity, &program}) {
    for (std::uint64_t value :
         {file->device, file->inode, file->size, std::uint64_t{file->mode},
          static_cast<std::uint64_t>(file->mtime_ns), static_cast<std::uint64_t>(file->ctime_ns)}) {
      digest.update_number(value);
    }
  }
  digest.update_counted(text);
  return digest.finish_hex();
}

std::string format_parsed_config(std::string_view key, const Config& config) {
  // As in `EntryWriter::cache`: a member added to the struct fails to compile here.
  [[maybe_unused]] const auto& [tasks, vars, cache, user_cache, warnings] = config;
  EntryWriter writer;
  writer.texts(config.warnings);
  writer.table(config.vars);
  writer.cache(config.cache);
  writer.cache(config.user_cache);
  writer.number(static_cast<std::int64_t>(config.tasks.size()));
  for (const auto& [name, task] : config.tasks) {
    writer.text(name);
    writer.task(task);
  }
  std::string entry(k_entry_header);
  entry += key;
  entry += '\n';
  entry += writer.take();
  return entry;
}

std::optional<Config> read_parsed_config(std::string_view entry, std::string_view key) {
  if (!entry.starts_with(k_entry_header)) {
    return std::nullopt;
  }
  entry.remove_prefix(k_entry_header.size());
  if (key.empty() || !entry.starts_with(key) || entry.size() <= key.size() ||
      entry[key.size()] != '\n') {
    return std::nullopt;
  }
  entry.remove_prefix(key.size() + 1);
  EntryReader reader(entry);
  Config config;
  config.warnings = reader.texts();
  config.vars = reader.table();
  config.cache = reader.cache();
  config.user_cache = reader.cache();
  for (std::size_t n = reader.count(); n > 0 && reader.ok(); --n) {
    std::string name = reader.text();
    TaskConfig task = reader.task();
    // Written in order: each name goes after the last one.
    if (!config.tasks.empty() && !(config.tasks.rbegin()->first < name)) {
      return std::nullopt;
    }
    config.tasks.emplace_hint(config.tasks.end(), std::move(name), std::move(task));
  }
  if (!reader.ok() || !reader.at_end()) {
    return std::nullopt;
  }
  return config;
}

}  // namespace vortan
