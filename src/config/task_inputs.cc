#include "config/task_inputs.h"

#include <filesystem>

namespace vortan {

bool has_glob_meta(std::string_view input) {
  return input.find_first_of("*?[{\\") != std::string_view::npos;
}

std::string normalize_input_path(std::string_view input) {
  std::string normal = std::filesystem::path(input).lexically_normal().generic_string();
  while (normal.size() > 1 && normal.back() == '/') {
    normal.pop_back();
  }
  if (normal == ".") {
    normal.clear();
  }
  return normal;
}

bool is_at_or_below(std::string_view relative, std::string_view base) {
  if (base.empty()) {
    return true;
  }
  if (relative.size() < base.size() || relative.substr(0, base.size()) != base) {
    return false;
  }
  return relative.size() == base.size() || relative[base.size()] == '/' || base.back() == '/';
}

}  // namespace vortan
