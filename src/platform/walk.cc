#include "platform/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/unique_fd.h"

namespace vortan::platform {

namespace {

struct DirEntry {
  std::string name;
  unsigned char type;
};

// Reads the names in the directory open at `fd` (without "." and ".."); the
// errno of a failure, or 0.
int read_entries(int fd, std::vector<DirEntry>& out) {
  // Close-on-exec: workers walk while other workers start commands.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    return errno;
  }
  UniqueFd owned(copy);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    return errno;
  }
  owned.release();  // closedir closes it
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      int err = errno;
      ::closedir(dir);
      return err;
    }
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
      continue;
    }
    out.push_back({name, entry->d_type});
  }
}

// The entry's own type, asking the file system when readdir did not say.
unsigned char entry_type(int dir_fd, const DirEntry& entry) {
  if (entry.type != DT_UNKNOWN) {
    return entry.type;
  }
  struct stat st;
  if (::fstatat(dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return DT_UNKNOWN;
  }
  if (S_ISDIR(st.st_mode)) {
    return DT_DIR;
  }
  if (S_ISREG(st.st_mode)) {
    return DT_REG;
  }
  if (S_ISLNK(st.st_mode)) {
    return DT_LNK;
  }
  return DT_UNKNOWN;
}

UniqueFd open_directory(int dir_fd, const char* name) {
  return UniqueFd(retry_on_interrupt(
      [&] { return ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
}

UniqueFd open_root(const std::filesystem::path& root) {
  return UniqueFd(
      retry_on_interrupt([&] { return ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
}

void append_component(std::string& relative, std::string_view name) {
  if (!relative.empty()) {
    relative.push_back('/');
  }
  relative.append(name);
}

// How many directory descriptors one walk keeps open at most: the deepest
// directories of its current path. Shallower ones are closed and re-opened
// when the walk climbs back, so no depth of tree exhausts the descriptors.
constexpr std::size_t k_open_directories = 32;

// One directory on a walk's current path.
struct Frame {
  UniqueFd fd;               // not valid while closed to save descriptors
  std::uint64_t device = 0;  // the directory's identity, taken when closed
  std::uint64_t inode = 0;
  std::vector<DirEntry> entries;
  std::size_t next = 0;        // the entry to visit next
  std::size_t mark = 0;        // the length of the directory's relative path
  std::size_t layer_mark = 0;  // the ignore layers below its own
  bool in_git = false;
  bool through = false;
};

// The directories of a walk's current path, from the root down, of which
// only the deepest `k_open_directories` hold a descriptor. A closed one is
// re-opened through ".." of its child when that child is done, and must be
// the same directory as before.
class DirectoryStack {
 public:
  DirectoryStack() = default;
  DirectoryStack(const DirectoryStack&) = delete;
  DirectoryStack& operator=(const DirectoryStack&) = delete;
  ~DirectoryStack() = default;

  bool empty() const { return frames_.empty(); }
  Frame& top() { return frames_.back(); }
  // The frame below the top, which `pop` returns to.
  const Frame& parent() const { return frames_[frames_.size() - 2]; }

  // Adds `frame` (owning its open descriptor) as the deepest directory.
  void push(Frame frame) {
    frames_.push_back(std::move(frame));
    if (frames_.size() > k_open_directories) {
      Frame& shallow = frames_[frames_.size() - 1 - k_open_directories];
      if (shallow.fd.valid()) {
        struct stat st;
        if (::fstat(shallow.fd.get(), &st) == 0) {
          shallow.device = st.st_dev;
          shallow.inode = st.st_ino;
        }
        shallow.fd.reset();
      }
    }
  }

  // Removes the deepest directory, re-opening its parent when closed; the
  // errno of a failed re-open (ESTALE when something else stands there now),
  // or 0.
  int pop() {
    Frame done = std::move(frames_.back());
    frames_.pop_back();
    int err = 0;
    if (!frames_.empty() && !frames_.back().fd.valid()) {
      Frame& parent = frames_.back();
      UniqueFd fd(retry_on_interrupt(
          [&] { return ::openat(done.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
      struct stat st;
      if (!fd.valid()) {
        err = errno;
      } else if (::fstat(fd.get(), &st) != 0 || st.st_dev != parent.device ||
                 st.st_ino != parent.inode) {
        // Moved while the walk was below it.
        err = ESTALE;
      } else {
        parent.fd = std::move(fd);
      }
    }
    return err;
  }

 private:
  std::vector<Frame> frames_;
};

// The file's text, or nothing when it cannot be read.
std::string read_text(const std::filesystem::path& path) {
  auto text = read_file(path, k_ignore_file_limit);
  return text.has_value() ? std::move(*text) : std::string();
}

std::string first_line(std::string text) {
  if (auto end = text.find_first_of("\r\n"); end != std::string::npos) {
    text.resize(end);
  }
  return text;
}

// The `info/exclude` file of the repository whose working tree is `dir`. A
// `.git` file (a linked worktree or submodule) points at the real git
// directory, and a worktree's `commondir` at the shared one.
std::optional<std::filesystem::path> info_exclude_of(const std::filesystem::path& dir) {
  auto dot_git = dir / ".git";
  std::error_code ec;
  if (std::filesystem::is_directory(dot_git, ec)) {
    return dot_git / "info" / "exclude";
  }
  if (!std::filesystem::is_regular_file(dot_git, ec)) {
    return std::nullopt;
  }
  std::string line = first_line(read_text(dot_git));
  if (!line.starts_with("gitdir:")) {
    return std::nullopt;
  }
  std::string target = line.substr(7);
  target.erase(0, target.find_first_not_of(' '));
  std::filesystem::path git_dir = dir / target;
  if (std::filesystem::path(target).is_absolute()) {
    git_dir = target;
  }
  std::string common = first_line(read_text(git_dir / "commondir"));
  if (!common.empty()) {
    git_dir = std::filesystem::path(common).is_absolute() ? std::filesystem::path(common)
                                                          : git_dir / common;
  }
  return git_dir / "info" / "exclude";
}

struct Layer {
  IgnoreRules rules;
  // The path of the walk root seen from the rules' directory (with a
  // trailing "/"), for rules living above the root.
  std::string prepend;
  // How much of a walked path to drop to make it relative to the rules'
  // directory, for rules inside the walk.
  std::size_t strip = 0;
};

}  // namespace

struct ParentRules {
  std::vector<Layer> layers;
  bool in_git = false;
};

namespace {

class IgnoreWalker {
 public:
  IgnoreWalker(const std::filesystem::path& root, const WalkOptions& options,
               const std::function<Status(const WalkEntry&)>& visitor)
      : root_(root), options_(options), visitor_(visitor), named_(options.named) {
    std::sort(named_.begin(), named_.end());
    named_.erase(std::unique(named_.begin(), named_.end()), named_.end());
  }

  // Reads the rules of the root's parent directories and of its repository
  // into a form later walks from the same root take as they are.
  ParentRules parent_rules() {
    ParentRules parents;
    parents.in_git = read_parent_rules();
    parents.layers = std::move(layers_);
    layers_.clear();
    return parents;
  }

  Status run() {
    UniqueFd fd = open_root(root_);
    if (!fd.valid()) {
      return directory_error(errno, "");
    }
    bool in_git = add_parent_rules();
    TRY(enter_directory(std::move(fd), in_git, true, false));
    while (!stack_.empty()) {
      Frame& top = stack_.top();
      if (top.next == top.entries.size()) {
        layers_.resize(top.layer_mark);
        if (int err = stack_.pop(); err != 0) {
          return directory_error(err, std::string_view(relative_).substr(0, stack_.top().mark));
        }
        continue;
      }
      const DirEntry& entry = top.entries[top.next++];
      if (entry.name.front() == '.' && named_.empty()) {
        continue;
      }
      relative_.resize(top.mark);
      append_component(relative_, entry.name);
      TRY(visit(top.fd.get(), entry, top.in_git, top.through));
    }
    return ok();
  }

  // Follows `target` component by component as the walk would, without
  // listing any directory.
  bool excludes(std::string_view target) {
    bool in_git = add_parent_rules();
    std::string relative;
    bool through = false;
    bool is_root = true;
    while (!target.empty()) {
      std::filesystem::path directory = root_ / relative;
      bool has_git = entry_exists(directory / ".git") || entry_exists(directory / ".jj");
      in_git = push_directory_rules(relative, has_git, entry_exists(directory / ".gitignore"),
                                    entry_exists(directory / ".ignore"), in_git, is_root);
      is_root = false;
      std::size_t slash = target.find('/');
      std::string_view name = target.substr(0, slash);
      target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
      if (name.empty() || name == ".") {
        continue;
      }
      append_component(relative, name);
      struct stat st;
      bool is_dir =
          !target.empty() || (::lstat((root_ / relative).c_str(), &st) == 0 && S_ISDIR(st.st_mode));
      Reach reach = reach_of(relative, name, is_dir, through);
      if (reach == Reach::Skip) {
        return true;
      }
      through = reach == Reach::Through;
    }
    return false;
  }

  // `excludes` for targets asked one after another: the rules of the
  // directories a target shares with the one before are kept, so targets in
  // sorted order read each directory's ignore files once. The directories
  // are taken to stay as they are between the calls.
  bool excludes_next(std::string_view target) {
    if (!root_level_) {
      bool in_git = add_parent_rules();
      in_git = push_rules_of("", in_git, true);
      root_level_ = Level();
      root_level_->layers = layers_.size();
      root_level_->in_git = in_git;
    }
    std::vector<std::string_view> names;
    while (!target.empty()) {
      std::size_t slash = target.find('/');
      std::string_view name = target.substr(0, slash);
      target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
      if (!name.empty() && name != ".") {
        names.push_back(name);
      }
    }
    if (names.empty()) {
      return false;
    }
    std::size_t keep = 0;
    while (keep < levels_.size() && keep + 1 < names.size() && levels_[keep].name == names[keep]) {
      ++keep;
    }
    levels_.resize(keep);
    for (std::size_t i = keep; i + 1 < names.size(); ++i) {
      const Level& up = i == 0 ? *root_level_ : levels_[i - 1];
      if (up.skipped) {
        return true;
      }
      layers_.resize(up.layers);
      Level level;
      level.name = std::string(names[i]);
      level.relative = up.relative;
      append_component(level.relative, names[i]);
      Reach reach = reach_of(level.relative, names[i], true, up.through);
      level.skipped = reach == Reach::Skip;
      level.through = reach == Reach::Through;
      level.in_git = level.skipped ? up.in_git : push_rules_of(level.relative, up.in_git, false);
      level.layers = layers_.size();
      levels_.push_back(std::move(level));
    }
    const Level& up = levels_.empty() ? *root_level_ : levels_.back();
    if (up.skipped) {
      return true;
    }
    layers_.resize(up.layers);
    std::string relative = up.relative;
    append_component(relative, names.back());
    struct stat st;
    bool is_dir = ::lstat((root_ / relative).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return reach_of(relative, names.back(), is_dir, up.through) == Reach::Skip;
  }

 private:
  // How the walk treats one entry: left out, visited (and entered, when a
  // directory), or entered without being visited because it is hidden or
  // ignored but lies on the way to a named path.
  enum class Reach { Skip, Visit, Through };

  enum class Naming { None, Exactly, Above };

  // Whether `relative` is one of the named paths, or a directory above one.
  Naming naming_of(std::string_view relative) const {
    if (std::binary_search(named_.begin(), named_.end(), relative, std::less<>())) {
      return Naming::Exactly;
    }
    // The named paths below `relative` sort together, right after
    // `relative` followed by "/".
    std::string below(relative);
    below.push_back('/');
    auto found = std::lower_bound(named_.begin(), named_.end(), below);
    return found != named_.end() && found->starts_with(below) ? Naming::Above : Naming::None;
  }

  // `through`: the containing directory was entered only on the way to a
  // named path, so nothing in it counts unless it is named or on the way too.
  Reach reach_of(std::string_view relative, std::string_view name, bool is_dir, bool through) {
    bool excluded =
        through || name.front() == '.' || (!layers_.empty() && ignored(relative, is_dir));
    if (!excluded) {
      return Reach::Visit;
    }
    switch (named_.empty() ? Naming::None : naming_of(relative)) {
      case Naming::Exactly:
        return Reach::Visit;
      case Naming::Above:
        return is_dir ? Reach::Through : Reach::Skip;
      case Naming::None:
        break;
    }
    return Reach::Skip;
  }

  // A directory on the way to the targets of `excludes_next`: its name and
  // path, how it was reached, and the rules in force below it.
  struct Level {
    std::string name;
    std::string relative;
    std::size_t layers = 0;
    bool in_git = false;
    bool through = false;
    bool skipped = false;
  };

  // `push_directory_rules` for the directory at `relative`, looking for its
  // ignore files and repository marks.
  bool push_rules_of(const std::string& relative, bool in_git, bool is_root) {
    std::filesystem::path directory = root_ / relative;
    bool has_git = entry_exists(directory / ".git") || entry_exists(directory / ".jj");
    return push_directory_rules(relative, has_git, entry_exists(directory / ".gitignore"),
                                entry_exists(directory / ".ignore"), in_git, is_root);
  }

  // Adds the ignore files of the directory at `relative` to the layers; whether
  // it lies in a git working tree.
  bool push_directory_rules(const std::string& relative, bool has_git, bool has_gitignore,
                            bool has_ignore, bool in_git, bool is_root) {
    std::size_t strip = relative.empty() ? 0 : relative.size() + 1;
    if (has_git && !is_root) {
      // A repository nested below the walk root brings its own excludes.
      push_repository_rules(root_ / relative, "", strip);
    }
    in_git = in_git || has_git;
    if (in_git && has_gitignore) {
      push(read_ignore_rules(root_ / relative / ".gitignore"), "", strip);
    }
    if (has_ignore) {
      push(read_ignore_rules(root_ / relative / ".ignore"), "", strip);
    }
    return in_git;
  }

  Error directory_error(int err, std::string_view relative) const {
    std::string shown = display_path(root_, relative);
    return wrap(os_error(err), "Failed to read directory " + shown + ": " + os_error_text(err));
  }

  void push(IgnoreRules rules, std::string prepend, std::size_t strip) {
    if (!rules.empty()) {
      layers_.push_back({std::move(rules), std::move(prepend), strip});
    }
  }

  // The user's global excludes and the repository's own exclude file, lowest
  // in precedence, for the repository whose working tree is `repo_dir`.
  void push_repository_rules(const std::filesystem::path& repo_dir, const std::string& prepend,
                             std::size_t strip) {
    if (!global_) {
      auto path = global_excludes_path(options_.settings);
      global_ = path ? read_ignore_rules(*path) : IgnoreRules();
    }
    push(*global_, prepend, strip);
    if (auto exclude = info_exclude_of(repo_dir)) {
      push(read_ignore_rules(*exclude), prepend, strip);
    }
  }

  // Takes in the rules of the root's parent directories and of its
  // repository, as read before when the options carry them; whether the
  // root lies in a git working tree.
  bool add_parent_rules() {
    if (options_.parents != nullptr) {
      layers_.insert(layers_.end(), options_.parents->layers.begin(),
                     options_.parents->layers.end());
      return options_.parents->in_git;
    }
    return read_parent_rules();
  }

  bool read_parent_rules() {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::canonical(root_, ec);
    if (ec) {
      absolute = std::filesystem::absolute(root_, ec).lexically_normal();
      if (ec) {
        return false;
      }
    }
    std::vector<std::filesystem::path> chain;  // the root, then its parents outward
    for (auto dir = absolute;; dir = dir.parent_path()) {
      chain.push_back(dir);
      if (dir == dir.parent_path()) {
        break;
      }
    }
    std::optional<std::size_t> repo;
    for (std::size_t i = 0; i < chain.size() && !repo; ++i) {
      if (entry_exists(chain[i] / ".git") || entry_exists(chain[i] / ".jj")) {
        repo = i;
      }
    }
    auto prepend_for = [&](std::size_t i) {
      std::string text = absolute.lexically_relative(chain[i]).generic_string();
      return text == "." ? std::string() : text + "/";
    };
    if (repo) {
      push_repository_rules(chain[*repo], prepend_for(*repo), 0);
    }
    // Outermost first, so that nearer directories take precedence.
    for (std::size_t i = chain.size(); i-- > 1;) {
      if (repo && i <= *repo) {
        push(read_ignore_rules(chain[i] / ".gitignore"), prepend_for(i), 0);
      }
      push(read_ignore_rules(chain[i] / ".ignore"), prepend_for(i), 0);
    }
    return repo.has_value();
  }

  bool ignored(std::string_view relative, bool is_dir) {
    // The innermost ignore file decides first.
    for (std::size_t i = layers_.size(); i-- > 0;) {
      const Layer& layer = layers_[i];
      std::string_view local = relative.substr(std::min(layer.strip, relative.size()));
      IgnoreVerdict verdict;
      if (layer.prepend.empty()) {
        verdict = layer.rules.check(local, is_dir);
      } else {
        scratch_.assign(layer.prepend);
        scratch_.append(local);
        verdict = layer.rules.check(scratch_, is_dir);
      }
      if (verdict != IgnoreVerdict::Unmatched) {
        return verdict == IgnoreVerdict::Ignored;
      }
    }
    return false;
  }

  // Reads the directory open as `fd` at `relative_`, takes in its
  // ignore files and makes it the deepest of the walk; `through` as for
  // `reach_of`.
  Status enter_directory(UniqueFd fd, bool in_git, bool is_root, bool through) {
    Frame frame;
    frame.fd = std::move(fd);
    if (int err = read_entries(frame.fd.get(), frame.entries); err != 0) {
      return directory_error(err, relative_);
    }
    bool has_git = false;
    bool has_gitignore = false;
    bool has_ignore = false;
    for (const auto& entry : frame.entries) {
      has_git = has_git || entry.name == ".git" || entry.name == ".jj";
      has_gitignore = has_gitignore || entry.name == ".gitignore";
      has_ignore = has_ignore || entry.name == ".ignore";
    }
    frame.layer_mark = layers_.size();
    frame.in_git =
        push_directory_rules(relative_, has_git, has_gitignore, has_ignore, in_git, is_root);
    // Byte order, so that a fingerprint is the same on every file system.
    std::sort(frame.entries.begin(), frame.entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    frame.mark = relative_.size();
    frame.through = through;
    stack_.push(std::move(frame));
    return ok();
  }

  // Visits the entry at `relative_` in the directory open at `fd`, entering
  // it when it is a directory the walk goes into.
  Status visit(int fd, const DirEntry& entry, bool in_git, bool through) {
    unsigned char type = entry_type(fd, entry);
    bool is_dir = type == DT_DIR;
    Reach reach = reach_of(relative_, entry.name, is_dir, through);
    if (reach == Reach::Skip) {
      return ok();
    }
    if (reach == Reach::Through) {
      return enter(fd, entry, in_git, true);
    }
    bool regular = type == DT_REG;
    if (type == DT_LNK) {
      struct stat st;
      regular = ::fstatat(fd, entry.name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
    }
    EntryKind kind = is_dir           ? EntryKind::Directory
                     : type == DT_REG ? EntryKind::File
                     : type == DT_LNK ? EntryKind::Symlink
                                      : EntryKind::Other;
    std::string_view name(relative_);
    name.remove_prefix(relative_.size() - entry.name.size());
    TRY(visitor_(WalkEntry{relative_, name, kind, regular, fd}));
    if (!is_dir || (options_.enter && !options_.enter(relative_))) {
      return ok();
    }
    return enter(fd, entry, in_git, false);
  }

  Status enter(int fd, const DirEntry& entry, bool in_git, bool through) {
    UniqueFd child = open_directory(fd, entry.name.c_str());
    if (!child.valid()) {
      int err = errno;
      // An entry removed while the walk runs is simply gone.
      if (err == ENOENT) {
        return ok();
      }
      return directory_error(err, relative_);
    }
    return enter_directory(std::move(child), in_git, false, through);
  }

  std::filesystem::path root_;
  const WalkOptions& options_;
  const std::function<Status(const WalkEntry&)>& visitor_;
  std::vector<Layer> layers_;
  std::optional<IgnoreRules> global_;
  std::string scratch_;
  std::string relative_;            // the entry at hand, from the walk root
  std::vector<std::string> named_;  // `options_.named`, sorted
  DirectoryStack stack_;
  std::optional<Level> root_level_;  // for `excludes_next`
  std::vector<Level> levels_;
};

}  // namespace

void walk_all(const std::filesystem::path& root,
              const std::function<bool(std::string_view relative)>& visitor) {
  if (!visitor("")) {
    return;
  }
  UniqueFd fd = open_root(root);
  if (!fd.valid()) {
    return;
  }
  DirectoryStack stack;
  std::string relative;
  auto enter = [&](UniqueFd dir_fd) {
    Frame frame;
    frame.fd = std::move(dir_fd);
    frame.mark = relative.size();
    if (read_entries(frame.fd.get(), frame.entries) != 0) {
      return;
    }
    stack.push(std::move(frame));
  };
  enter(std::move(fd));
  while (!stack.empty()) {
    Frame& top = stack.top();
    if (top.next == top.entries.size()) {
      if (stack.pop() != 0) {
        // The way back up is lost; what was reached so far is all.
        return;
      }
      continue;
    }
    const DirEntry& entry = top.entries[top.next++];
    relative.resize(top.mark);
    append_component(relative, entry.name);
    if (!visitor(relative)) {
      return;
    }
    if (entry_type(top.fd.get(), entry) == DT_DIR) {
      UniqueFd child = open_directory(top.fd.get(), entry.name.c_str());
      if (child.valid()) {
        enter(std::move(child));
      }
    }
  }
}

Status walk_ignoring(const std::filesystem::path& root, const WalkOptions& options,
                     const std::function<Status(const WalkEntry&)>& visitor) {
  return IgnoreWalker(root, options, visitor).run();
}

std::shared_ptr<const ParentRules> read_parent_rules(const std::filesystem::path& root,
                                                     const IgnoreSettings& settings) {
  WalkOptions options;
  options.settings = settings;
  const std::function<Status(const WalkEntry&)> none;
  return std::make_shared<const ParentRules>(IgnoreWalker(root, options, none).parent_rules());
}

bool walk_excludes(const std::filesystem::path& root, std::string_view relative,
                   const WalkOptions& options) {
  const std::function<Status(const WalkEntry&)> none;
  return IgnoreWalker(root, options, none).excludes(relative);
}

struct WalkExclusions::Judge {
  Judge(std::filesystem::path root, WalkOptions options)
      : root(std::move(root)),
        options(std::move(options)),
        walker(this->root, this->options, none) {}
  std::filesystem::path root;
  WalkOptions options;
  std::function<Status(const WalkEntry&)> none;
  IgnoreWalker walker;
};

WalkExclusions::WalkExclusions(std::filesystem::path root, WalkOptions options)
    : judge_(std::make_unique<Judge>(std::move(root), std::move(options))) {}

WalkExclusions::~WalkExclusions() = default;

bool WalkExclusions::excludes(std::string_view relative) {
  return judge_->walker.excludes_next(relative);
}

bool lies_beyond_walk(const std::filesystem::path& root, std::string_view relative) {
  if (relative.starts_with('/') || relative == ".." || relative.starts_with("../")) {
    return true;
  }
  std::string prefix;
  while (!relative.empty()) {
    std::size_t slash = relative.find('/');
    append_component(prefix, relative.substr(0, slash));
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    std::filesystem::path place = root / prefix;
    struct stat st;
    if (::lstat(place.c_str(), &st) != 0) {
      return false;
    }
    if (S_ISLNK(st.st_mode)) {
      return ::stat(place.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
  }
  return false;
}

std::string display_path(const std::filesystem::path& root, std::string_view relative) {
  std::string shown = root.string();
  if (relative.empty()) {
    return shown;
  }
  if (!shown.empty() && shown.back() != '/') {
    shown.push_back('/');
  }
  shown.append(relative);
  return shown;
}

}  // namespace vortan::platform
