/*
 * Builds a `PythonEnv` from what is on disk. It first settles on a venv directory: with one, the
 * version, the program and the distributions come from there; without one, only a program is
 * looked up on the search path. Hashing the program and scanning the root for pin files follow in
 * both cases. A failed read leaves a field empty or an entry out, so a caller may get a partial
 * result but no error.
 */
#include "cache/read_python_env.h"

#include <algorithm>

#include "cache/fingerprint.h"
#include "config/toml_schema.h"
#include "platform/directory_names.h"
#include "platform/files.h"
#include "platform/process.h"

namespace vortan {

namespace {

namespace fs = std::filesystem;

// Far larger than any pyvenv.cfg or pyproject.toml.
constexpr std::size_t k_small_file_limit = std::size_t{1} << 20;

std::string digest_or_empty(const fs::path& root, const std::string& relative, DigestIndex& index) {
  auto digest = file_digest(root, relative, index);
  // A failed lookup and one that holds no digest both become the empty string.
  return digest && *digest ? **digest : std::string();
}

// The real path of the first of `candidates` that resolves to a regular
// file.
std::string first_program(const std::vector<fs::path>& candidates) {
  for (const fs::path& candidate : candidates) {
    auto real = platform::canonical_path(candidate);
    if (real && platform::is_regular_file(*real)) {
      return real->string();
    }
  }
  return {};
}

void read_distributions(const fs::path& root, const fs::path& venv, PythonEnv& env) {
  auto versions = platform::directory_names(root / venv / "lib");
  if (!versions) {
    return;
  }
  std::string own_project;
  bool own_read = false;
  for (const std::string& version : *versions) {
    // python3.11, pypy3.10, python3.13t: one per interpreter the venv had.
    if (!version.starts_with("python") && !version.starts_with("pypy")) {
      continue;
    }
    auto entries = platform::directory_names(root / venv / "lib" / version / "site-packages");
    if (!entries) {
      continue;
    }
    // pyproject.toml is read at most once, and only when some site-packages directory could be
    // listed.
    if (!own_read) {
      own_read = true;
      if (auto text = platform::read_file(root / "pyproject.toml", k_small_file_limit)) {
        own_project = pyproject_project(*text).name;
      }
    }
    for (const std::string& entry : *entries) {
      if (auto distribution = distribution_of(entry, own_project)) {
        env.distributions.push_back(std::move(*distribution));
      }
    }
  }
  std::sort(env.distributions.begin(), env.distributions.end());
  // `unique` drops only neighbours, so the sort has to come first. Duplicates arise when two
  // interpreter directories hold the same distribution.
  env.distributions.erase(std::unique(env.distributions.begin(), env.distributions.end()),
                          env.distributions.end());
}

}  // namespace

PythonEnv read_python_env(const fs::path& root, std::string_view search_path, DigestIndex& index) {
  PythonEnv env;
  for (std::string_view venv : {".venv", "venv"}) {
    // Tests for `bin`, so a `.venv` without one falls through to `venv`.
    if (platform::path_exists(root / venv / "bin")) {
      env.venv = venv;
      break;
    }
  }
  if (!env.venv.empty()) {
    const fs::path venv = root / env.venv;
    PyvenvConfig config;
    if (auto text = platform::read_file(venv / "pyvenv.cfg", k_small_file_limit)) {
      config = parse_pyvenv_cfg(*text);
    }
    env.implementation = config.implementation;
    env.version = config.version;
    // The order is the preference: `home` from the configuration serves only when neither program
    // in the venv resolves to a regular file.
    std::vector<fs::path> candidates = {venv / "bin" / "python", venv / "bin" / "python3"};
    if (!config.home.empty()) {
      candidates.push_back(fs::path(config.home) / "python3");
    }
    env.program = first_program(candidates);
    read_distributions(root, env.venv, env);
  } else if (auto found = platform::find_program("python3", search_path)) {
    env.program = first_program({fs::path(*found)});
  }
  if (!env.program.empty()) {
    env.program_name = fs::path(env.program).filename().string();
    env.program_digest = digest_or_empty(root, env.program, index);
  }
  if (auto names = platform::directory_names(root)) {
    std::sort(names->begin(), names->end());
    for (const std::string& name : *names) {
      if (!is_pin_file(name)) {
        continue;
      }
      std::string digest = digest_or_empty(root, name, index);
      // A pin file without a digest is left out, as if it were absent.
      if (!digest.empty()) {
        env.pins.push_back(PinFile{name, std::move(digest)});
      }
    }
  }
  return env;
}

}  // namespace vortan
