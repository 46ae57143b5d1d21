#pragma once

#include <array>
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace vortan {

// Where vortan keeps its own state below a project root. Every other file
// spells these through the names here.

// The state directory; it carries its own ".gitignore", and no output may
// lie inside it.
inline constexpr std::string_view k_state_directory = ".vortan";
// Each task's digest and record.
inline constexpr std::string_view k_cache_directory = ".vortan/cache";
// The digest of each input file, by path and metadata (`DigestIndex`),
// shared by every task and every run.
inline constexpr std::string_view k_digest_index_file = ".vortan/digests";
// The digests of the files the Python environment key reads (the
// interpreter program, the lockfiles), as `DigestIndex` keeps them: apart
// from the inputs' index, so that a run with nothing to read never loads
// that one for them.
inline constexpr std::string_view k_python_digest_index_file = ".vortan/python-digests";
// What each task's last captured success printed (at most about 1 MiB of
// it), `<task>.out` as its cache file is named, replayed on a cache hit.
inline constexpr std::string_view k_output_directory = ".vortan/output";
// The Python environments tasks were keyed on, each in a file named by its
// digest, so that a miss can say what changed in it.
inline constexpr std::string_view k_python_env_directory = ".vortan/python";
// Each task's last few durations (`TaskHistory`).
inline constexpr std::string_view k_history_file = ".vortan/history";
// A large project file's parsed configuration (`read_parsed_config`).
inline constexpr std::string_view k_parsed_config_file = ".vortan/config";
// Downloads in progress from a remote cache, on the project's file system so
// that a finished one is renamed into place; whatever is left here by a run
// that was killed is removed at the next start.
inline constexpr std::string_view k_staging_directory = ".vortan/staging";
// The lock file of each running task: `<cache_file_stem>.lock`.
inline constexpr std::string_view k_lock_directory = ".vortan/locks";
// The name under which a remote entry carries vortan's metadata. It is never
// written into the project.
inline constexpr std::string_view k_remote_meta_path = ".vortan/remote-meta.json";

// Every directory vortan writes in below a project root, parents first.
inline constexpr std::array<std::string_view, 6> k_state_directories = {
    k_state_directory,      k_cache_directory,   k_output_directory,
    k_python_env_directory, k_staging_directory, k_lock_directory};

// Whether each of `k_state_directories` below `root` is absent or a real
// directory, checked before a command reads or writes any state: a
// symbolic link there (a repository may commit one, a CI cache may bring
// one back) would let vortan write or delete files elsewhere. Errors: the
// user error naming the first that is a link or not a directory, as
// `platform::check_real_directory` words it. Any thread.
Status check_state_directories(const std::filesystem::path& root);

}  // namespace vortan
