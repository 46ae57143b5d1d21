// Prints the configuration keys the program knows and the names of its `init`
// templates, as one JSON object, for the checks of the schema for editors
// (tests/schema/check_schema.py).
#include <iostream>
#include <string>
#include <vector>

#include "config/toml_schema.h"
#include "tools/templates.h"

namespace {

void print_list(const char* name, const std::vector<std::string>& keys, bool last) {
  std::cout << "  \"" << name << "\": [";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::cout << (i == 0 ? "" : ", ") << '"' << keys[i] << '"';
  }
  std::cout << (last ? "]\n" : "],\n");
}

}  // namespace

int main() {
  std::cout << "{\n";
  print_list("top", vortan::top_level_key_names(), false);
  print_list("tasks", vortan::task_key_names(), false);
  print_list("cache", vortan::cache_key_names(), false);
  std::vector<std::string> templates;
  for (const vortan::ProjectTemplate& entry : vortan::project_templates()) {
    templates.emplace_back(entry.name);
  }
  print_list("templates", templates, true);
  std::cout << "}\n";
  return 0;
}
