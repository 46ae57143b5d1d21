// Prints the files the ignore-aware walker yields below DIR, one a line, so
// the walk can be timed against other file listers as a whole program.
//
//   walk_files DIR

#include <cstdio>
#include <string>

#include "platform/walk.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: walk_files DIR\n", stderr);
    return 2;
  }
  std::string prefix = std::string(argv[1]) + "/";
  std::string line;
  auto status = vortan::platform::walk_ignoring(
      argv[1], {}, [&](const vortan::platform::WalkEntry& entry) -> vortan::Status {
        if (entry.kind != vortan::platform::EntryKind::Directory) {
          line.assign(prefix).append(entry.relative).push_back('\n');
          std::fwrite(line.data(), 1, line.size(), stdout);
        }
        return vortan::ok();
      });
  if (!status.has_value()) {
    std::fprintf(stderr, "%s\n", status.error().message.c_str());
    return 1;
  }
  return 0;
}
