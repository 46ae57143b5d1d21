#include "tools/doctor.h"

#include <algorithm>
#include <system_error>

#include "cache/digest_index.h"
#include "cache/read_python_env.h"
#include "cache/remote_settings.h"
#include "config/discover.h"
#include "config/interpolate.h"
#include "config/load.h"
#include "config/project.h"
#include "config/toml_schema.h"
#include "config/validate.h"
#include "config/vortan_paths.h"
#include "engine/preflight.h"
#include "platform/files.h"
#include "platform/user_dirs.h"
#include "runner/run_command.h"
#include "util/display_text.h"
#include "util/redact_url.h"
#include "util/requires_python.h"
#include "util/url.h"

namespace vortan {

namespace {

// The report quotes a failure's message as it always has, a user error's
// with its "USER_ERROR: " tag in front.
std::string reported(const Error& error) {
  return (error.kind == ErrorKind::User ? "USER_ERROR: " : "") + error.message;
}

bool lies_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    // A trailing separator on the root ("/work/app/") adds an empty last
    // component that says nothing about containment.
    if (r->empty() && std::next(r) == root.end()) {
      break;
    }
    if (p == path.end() || *p != *r) {
      return false;
    }
    ++p;
  }
  return true;
}

std::string green_check(const Console& console) {
  return console.paint("✔", Style{.colour = Colour::Green});
}

// The same directory the run engine's cache would create: parents included,
// 0777 before the umask, an existing directory counting as success.
bool check_cache_directory(Console& console) {
  // A state directory that is a link is reported, never written through.
  Status contained = check_state_directories("");
  if (contained) {
    // As the cache does: the state directory comes with its own .gitignore.
    (void)platform::create_untracked_directory(std::string(k_state_directory));
    (void)platform::make_directory(std::string(k_cache_directory));
  }
  // A directory that exists may still refuse new files (read-only, another
  // owner): only writing one tells.
  if (contained && platform::check_writable(std::string(k_cache_directory))) {
    console.out(green_check(console) + " Cache directory writable (.vortan/cache)\n");
    return true;
  }
  console.out(console.paint("✘", Style{.colour = Colour::Red}) + " Cache directory not writable\n");
  if (!contained) {
    std::string_view reason = contained.error().message;
    constexpr std::string_view k_marker = "USER_ERROR: ";
    if (reason.starts_with(k_marker)) {
      reason.remove_prefix(k_marker.size());
    }
    console.out("   → " + display(reason) + "\n");
  }
  return false;
}

// Which remote cache a run would use and how, its URL without credentials;
// false when the settings are refused. Nothing without a remote.
bool check_remote_cache(Console& console, const Config& config) {
  auto choice = remote_cache_settings(config, remote_environment());
  if (!choice) {
    print_error(console, display_lines(choice.error().message));
    return false;
  }
  if (!choice->settings) {
    return true;
  }
  const RemoteCacheSettings& remote = *choice->settings;
  bool authenticated = !remote.token.empty() || !url_secrets(remote.url).empty();
  console.out(green_check(console) + " Remote cache " + display(redact_url(remote.url)) + " (" +
              (remote.mode == RemoteCacheSettings::Mode::ReadWrite ? "read-write" : "read") +
              (authenticated ? ", with credentials" : ", without credentials") + ")\n");
  if (choice->notice) {
    console.out("   " + console.paint("⚠", Style{.colour = Colour::Yellow}) + " " +
                display(*choice->notice) + "\n");
  }
  const std::string info = console.paint("ℹ", Style{.colour = Colour::Blue, .bold = true});
  if (!remote.trusted_keys.empty()) {
    std::size_t count = remote.trusted_keys.size();
    console.out("   " + green_check(console) +
                " Trusted keys only: an entry is restored only when signed by " +
                (count == 1 ? std::string("the trusted key")
                            : "one of " + std::to_string(count) + " trusted keys") +
                "\n");
  } else {
    console.out("   " + info +
                " Not trusted keys only: any entry on the server is restored (set [cache] "
                "trusted_keys to accept only signed ones)\n");
  }
  if (remote.mode == RemoteCacheSettings::Mode::ReadWrite) {
    auto public_key = remote.signing_key ? remote.signing_key->public_key()
                                         : Result<Ed25519PublicKey>(make_error(""));
    console.out("   " + info +
                (public_key ? " Uploads are signed by " + format_ed25519_public_key(*public_key)
                            : std::string(" Uploads are not signed")) +
                "\n");
  }
  return true;
}

// The pre-flight checks of every task, as a run of all of them would make
// them: a problem an upstream task may mend is a warning, any other a failed
// check. Returns whether none failed.
bool check_task_needs(Console& console, const Config& config) {
  std::vector<std::string> all;
  for (const auto& [name, task] : config.tasks) {
    all.push_back(name);
  }
  auto found = find_preflight_problems(all, config.tasks, lookup_along(task_search_path()));
  if (!found.has_value()) {
    print_error(console, display_lines(reported(found.error())));
    return false;
  }
  if (found->empty()) {
    console.out(green_check(console) + " Task programs and inputs found\n");
    return true;
  }
  bool passed = true;
  for (const PreflightProblem& problem : *found) {
    const TaskConfig& task = config.tasks.at(problem.task);
    std::string text = problem_text(console, problem, task, false);
    if (problem.deferrable) {
      console.out(console.paint("⚠", Style{.colour = Colour::Yellow}) + " " + text +
                  " A task it depends on may provide it." + hint_line(console, problem, task) +
                  "\n");
    } else {
      console.out(console.paint("✘", Style{.colour = Colour::Red}) + " " + text +
                  hint_line(console, problem, task) + "\n");
      passed = false;
    }
  }
  return passed;
}

void check_virtual_environment(Console& console) {
  if (!platform::path_exists(".venv/bin")) {
    console.out(console.paint("!", Style{.colour = Colour::Yellow}) +
                " Environment: No local .venv found (using system path)\n");
    console.out(
        "   💡 Tip: Running 'uv venv' or 'python -m venv .venv' can help isolate "
        "dependencies.\n");
    return;
  }
  auto resolved = platform::canonical_path(".venv/bin");
  if (!resolved) {
    console.out(green_check(console) + " Environment: Python .venv detected\n");
  } else {
    console.out(green_check(console) + " Environment: Python .venv detected (" +
                resolved->string() + ")\n");
  }
}

// Far larger than any pyproject.toml.
constexpr std::size_t k_pyproject_limit = std::size_t{1} << 20;

// What the cache keys on besides the inputs: the Python environment as a run
// reads it, and whether the venv's interpreter is one the project accepts.
void check_python_env(Console& console, const Config& config, const std::filesystem::path& root) {
  const std::string label = console.paint("ℹ", Style{.colour = Colour::Blue, .bold = true});
  const bool keyed = config.tasks.empty() ||
                     std::any_of(config.tasks.begin(), config.tasks.end(),
                                 [](const auto& entry) { return keys_python_env(entry.second); });
  if (!keyed) {
    console.out(label +
                " Cache key: no task keys on the Python environment (python_env = false)\n");
    return;
  }
  DigestIndex index;
  const PythonEnv env = read_python_env(root, task_search_path(), index);
  console.out(label + " Cache key: " + display(python_env_summary(env)) + "\n");
  if (env.venv.empty() || env.version.empty()) {
    return;
  }
  auto text = platform::read_file(root / "pyproject.toml", k_pyproject_limit);
  if (!text) {
    return;
  }
  const std::string wanted = pyproject_project(*text).requires_python;
  if (wanted.empty()) {
    return;
  }
  if (satisfies_requires_python(env.version, wanted) == false) {
    console.out("   " + console.paint("⚠", Style{.colour = Colour::Yellow}) + " " +
                display(python_label(env)) + " in " + env.venv +
                " does not satisfy requires-python '" + display(wanted) + "' of pyproject.toml\n");
  }
}

}  // namespace

std::vector<ExternalInput> find_external_inputs(const Config& config,
                                                const std::filesystem::path& root) {
  std::vector<ExternalInput> found;
  for (const auto& [name, task] : config.tasks) {
    for (const auto& input : task.inputs) {
      if (input.empty() || input.front() != '/') {
        continue;
      }
      // "/root/../etc" leaves the project although its first components match.
      if (!lies_within(std::filesystem::path(input).lexically_normal(), root)) {
        found.push_back({name, input});
      }
    }
  }
  return found;
}

Result<int> run_doctor(Console& console, const platform::Env& env) {
  console.out("🩺 " +
              console.paint("Vortan Doctor", Style{.colour = Colour::Blue, .bold = true}) +
              " \n\n");

  auto location = find_config();
  if (!location) {
    print_error(console, "Vortan is not initialized in this directory.");
    console.out("   💡 Suggestion: Run 'vortan init' to create a configuration file.\n");
    return 1;
  }
  print_info(console, "Config found.");

  // Loaded here rather than through `load_project`: the unknown keys are
  // failed checks of this report, not warnings beside it.
  TRY(enter_directory(location->root));
  auto loaded = load_config_with_user_file(location->source, platform::user_config_file(env));
  if (!loaded) {
    print_error(console, "Failed to load configuration.");
    console.out("   → " + display_lines(reported(loaded.error())) + "\n");
    return 1;
  }
  const Config& config = *loaded;
  bool passed = true;
  for (const std::string& warning : config.warnings) {
    print_error(console, display(warning));
    passed = false;
  }

  Status valid = validate_config(config);
  if (valid) {
    valid = refuse_remote_references(config);
  }
  if (!valid) {
    print_error(console, "Configuration has errors: " + display_lines(reported(valid.error())));
    passed = false;
  } else {
    if (passed) {
      console.out(green_check(console) + " Configuration valid (" +
                  std::to_string(config.tasks.size()) + " tasks found)\n");
    }
    for (const auto& external : find_external_inputs(config, location->root)) {
      console.out("   " + console.paint("⚠", Style{.colour = Colour::Yellow}) + " Task '" +
                  display(external.task) + "' uses external input '" + display(external.input) +
                  "'\n");
    }
  }
  passed = check_task_needs(console, config) && passed;

  passed = check_cache_directory(console) && passed;
  passed = check_remote_cache(console, config) && passed;
  check_virtual_environment(console);
  check_python_env(console, config, location->root);
  console.out("\n" + console.paint("Doctor", Style{.colour = Colour::Blue}) + " finished.\n");
  return passed ? 0 : 1;
}

}  // namespace vortan
