#include "engine/dry_run.h"

#include "util/display_text.h"

namespace vortan {

void print_dry_run(Console& console, const std::vector<std::string>& plan,
                   const std::map<std::string, TaskConfig>& tasks, const ExtraArgs& extra_args,
                   const VariableMap& variables) {
  print_info(console, "🌵 Dry Run Plan:");
  std::string text;
  for (const std::string& name : plan) {
    auto entry = tasks.find(name);
    std::string_view cmd = entry == tasks.end() ? std::string_view() : entry->second.cmd;
    text += "  [" + display(name) + "] ";
    if (entry != tasks.end() && !entry->second.cwd.empty()) {
      text += "(in " + display(entry->second.cwd) + ") ";
    }
    text += display(interpolate_command(cmd, extra_args.for_task(name), variables)) + "\n";
  }
  console.out(text);
}

}  // namespace vortan
