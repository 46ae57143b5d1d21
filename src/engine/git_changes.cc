#include "engine/git_changes.h"

#include <chrono>
#include <string_view>
#include <vector>

#include "config/toml_schema.h"
#include "platform/files.h"
#include "platform/process.h"
#include "util/text.h"

namespace vortan {

namespace {

struct GitOutput {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// Runs git with `args`, its two streams captured, and waits for it. Git's
// optional locks are off: asking what changed never rewrites the index
// under an editor or another git.
Result<GitOutput> run_git(const std::vector<std::string>& args, const std::string& search_path) {
  platform::SpawnOptions options{
      .program = "git",
      .args = args,
      .environment = platform::environment_with("GIT_OPTIONAL_LOCKS", "0"),
      .search_path = search_path,
      .output = platform::ChildOutput::Capture};
  auto spawned = platform::spawn(options);
  if (!spawned) {
    return user_error("--affected needs git, which cannot be started: " + spawned.error().message);
  }
  const pid_t pid = spawned->pid;
  platform::UniqueFd& out = spawned->stdout_fd;
  platform::UniqueFd& err = spawned->stderr_fd;
  GitOutput output;
  // Both pipes are read until git closes them, so neither fills and stalls it.
  while (out.valid() || err.valid()) {
    platform::wait_readable({out.get(), err.get()}, std::chrono::seconds(1));
    if (out.valid() && !platform::read_available(out.get(), output.out)) {
      out.reset();
    }
    if (err.valid() && !platform::read_available(err.get(), output.err)) {
      err.reset();
    }
  }
  auto handle = platform::open_process_handle(pid);
  const int handle_fd = handle ? handle->get() : -1;
  while (true) {
    auto status = platform::try_wait(pid);
    if (!status) {
      return std::move(status).error();
    }
    if (*status) {
      output.exit_code = platform::exit_code_of(**status);
      break;
    }
    // With its pipes closed git is ending; its end is waited for.
    platform::wait_readable({handle_fd}, std::chrono::milliseconds(handle_fd >= 0 ? 1000 : 5));
  }
  return output;
}

// Git's own message: the first line of what it wrote on standard error.
std::string git_says(const GitOutput& output) {
  std::string_view text = output.err;
  text = text.substr(0, text.find('\n'));
  return text.empty() ? "git exited with status " + std::to_string(output.exit_code)
                      : std::string(text);
}

// The NUL-separated names of `text`.
std::vector<std::string> split_names(std::string_view text) {
  std::vector<std::string> names;
  while (!text.empty()) {
    const std::size_t end = text.find('\0');
    if (end != 0) {
      names.emplace_back(text.substr(0, end));
    }
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return names;
}

// The configuration a text holds, each task with the Python-environment
// default of its file applied, so that a changed `[cache] python_env`
// counts as a changed definition of the tasks it covers.
std::optional<Config> config_of(std::string_view text, const ConfigSource& source) {
  auto parsed = parse_config_text(text, source.kind, source.path.filename().string());
  if (!parsed) {
    return std::nullopt;
  }
  for (auto& [name, task] : parsed->tasks) {
    task.python_env = task.python_env.value_or(parsed->cache.python_env.value_or(true));
  }
  return std::move(*parsed);
}

}  // namespace

Result<ChangesSince> changes_since(const std::string& ref, const ConfigSource& source,
                                   const platform::Env& env) {
  auto path = env.find("PATH");
  const std::string search_path = path != env.end() ? path->second : std::string();
  auto git = [&](const std::vector<std::string>& args) { return run_git(args, search_path); };

  TRY_ASSIGN(GitOutput inside, git({"rev-parse", "--is-inside-work-tree"}));
  if (inside.exit_code != 0 || trim(inside.out) != "true") {
    return user_error("--affected needs a git repository: " + git_says(inside));
  }
  // The ref is resolved to a commit first, so that only a hash reaches the
  // commands after this one, whatever the ref's text looks like.
  TRY_ASSIGN(GitOutput resolved,
             git({"rev-parse", "--verify", "--quiet", "--end-of-options", ref + "^{commit}"}));
  if (resolved.exit_code != 0) {
    return user_error("Unknown git ref '" + ref + "'.");
  }
  const std::string commit(trim(resolved.out));
  TRY_ASSIGN(GitOutput merge_base, git({"merge-base", commit, "HEAD"}));
  if (merge_base.exit_code == 1) {
    TRY_ASSIGN(GitOutput shallow, git({"rev-parse", "--is-shallow-repository"}));
    ChangesSince none;
    none.warning = trim(shallow.out) == "true"
                       ? "This shallow clone lacks the merge base of " + ref +
                             " and HEAD: every task runs (fetch more history, e.g. "
                             "fetch-depth: 0)."
                       : ref + " and HEAD have no merge base: every task runs.";
    return none;
  }
  if (merge_base.exit_code != 0) {
    return user_error("git merge-base failed: " + git_says(merge_base));
  }
  const std::string base(trim(merge_base.out));

  ChangeSet changes;
  // From the merge base to the working tree: what was committed since, and
  // what is staged or changed and not yet committed.
  TRY_ASSIGN(GitOutput diff, git({"diff", "--name-only", "-z", "--no-renames", "--no-ext-diff",
                                  "--relative", base, "--"}));
  if (diff.exit_code != 0) {
    return user_error("git diff failed: " + git_says(diff));
  }
  changes.files = split_names(diff.out);
  TRY_ASSIGN(GitOutput untracked, git({"ls-files", "--others", "--exclude-standard", "-z"}));
  if (untracked.exit_code != 0) {
    return user_error("git ls-files failed: " + git_says(untracked));
  }
  for (std::string& name : split_names(untracked.out)) {
    changes.files.push_back(std::move(name));
  }

  // The configuration file's own name, read at the merge base relative to
  // the project root ("./"), which need not be the repository's.
  TRY_ASSIGN(std::string current, platform::read_file(source.path));
  auto now = config_of(current, source);
  if (!now) {
    return ChangesSince{.changes = std::move(changes), .warning = std::nullopt};
  }
  TRY_ASSIGN(GitOutput before,
             git({"cat-file", "blob", base + ":./" + source.path.filename().string()}));
  std::optional<Config> then;
  if (before.exit_code == 0) {
    then = config_of(before.out, source);
  }
  changes.redefined = redefined_tasks(then.value_or(Config{}), *now);
  return ChangesSince{.changes = std::move(changes), .warning = std::nullopt};
}

}  // namespace vortan
