#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vortan::testing {

// Builds below `root` a chain of `depth` directories, each named "d", one
// level at a time (the deepest path is far longer than a path may be), with
// a file "f" holding the text of its depth in the directory at each depth
// of `files_at` (0 is `root` itself).
void make_deep_tree(const std::filesystem::path& root, std::size_t depth,
                    const std::vector<std::size_t>& files_at);

// Removes a chain built by `make_deep_tree`, which `std::filesystem` cannot
// remove for the length of its paths.
void remove_deep_tree(const std::filesystem::path& root, std::size_t depth);

// The relative path of the directory at `depth` of such a chain ("" for 0).
std::string deep_tree_path(std::size_t depth);

// Runs `body` in a forked child that may hold at most `limit` open
// descriptors, and returns the text `body` returned there ("" when the
// child died without returning).
std::string run_with_descriptor_limit(unsigned long limit,
                                      const std::function<std::string()>& body);

}  // namespace vortan::testing
