#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vortan::testing {

// How to start a program in an end-to-end test.
struct RunOptions {
  std::filesystem::path cwd;
  // Changes to the inherited environment: a value sets, nullopt unsets.
  // By default CLICOLOR_FORCE and NO_COLOR are unset and XDG_CONFIG_HOME
  // points at a missing directory so a developer's own per-user
  // configuration never leaks into a test.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdin_text;
  std::chrono::milliseconds timeout{60000};
};

struct RunOutput {
  int status = -1;         // exit status, or 128 + signal
  bool timed_out = false;  // the process group was killed after `timeout`
  std::string out;
  std::string err;
};

// Runs `program` with `args` in its own process group, feeding `stdin_text`
// and collecting both output streams. The whole group is killed on timeout
// and after the program ends, so no test leaves processes behind.
RunOutput run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options);

// Runs the built vortan binary.
RunOutput run_vortan(const std::vector<std::string>& args, const RunOptions& options);

// The path of the built vortan binary.
std::string vortan_binary();

// The environment of a test's child: the inherited one with CLICOLOR_FORCE,
// NO_COLOR and the CI and output-mode variables unset and XDG_CONFIG_HOME at a missing directory,
// then `changes` applied (a value sets, nullopt unsets). Built before fork, so that the child of a
// threaded test only calls functions that are safe there.
std::vector<std::string> child_environment(
    const std::map<std::string, std::optional<std::string>>& changes);

}  // namespace vortan::testing
