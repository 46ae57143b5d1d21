// Prints the files the ignore-aware walker yields below DIR, one a line, so
// the walk can be timed against other file listers as a whole program; or,
// with --stat or --hash, the one-thread floors a fingerprint of DIR cannot
// beat: a plain walk (no ignore rules) that examines each file, or that also
// reads each and takes its SHA-256.
//
//   walk_files DIR
//   walk_files --stat DIR
//   walk_files --hash DIR

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/walk.h"
#include "util/sha256.h"

namespace {

struct Floor {
  bool hash = false;
  std::vector<char> buffer = std::vector<char>(256 * 1024);
  unsigned long long files = 0;
  unsigned long long checksum = 0;  // keeps the work from being optimised away
};

// Walks the directory open as `dir` depth first, in the order the file
// system lists it, skipping hidden entries as the real walk does.
bool walk_plain(int dir, Floor& floor) {
  DIR* stream = ::fdopendir(dir);
  if (stream == nullptr) {
    ::close(dir);
    return false;
  }
  bool good = true;
  while (dirent* entry = ::readdir(stream)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    if (entry->d_type == DT_DIR) {
      int child = ::openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      good = child >= 0 && walk_plain(child, floor) && good;
      continue;
    }
    struct stat info {};
    if (::fstatat(dir, entry->d_name, &info, 0) != 0 || !S_ISREG(info.st_mode)) {
      continue;
    }
    ++floor.files;
    floor.checksum += static_cast<unsigned long long>(info.st_mtim.tv_nsec);
    if (!floor.hash) {
      continue;
    }
    int fd = ::openat(dir, entry->d_name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      good = false;
      continue;
    }
    auto digest = vortan::Sha256::create();
    ssize_t n = 0;
    while ((n = ::read(fd, floor.buffer.data(), floor.buffer.size())) > 0) {
      digest->update(std::string_view(floor.buffer.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    floor.checksum += static_cast<unsigned char>((*digest->finish_hex())[0]);
  }
  ::closedir(stream);
  return good;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && (std::strcmp(argv[1], "--stat") == 0 || std::strcmp(argv[1], "--hash") == 0)) {
    Floor floor;
    floor.hash = std::strcmp(argv[1], "--hash") == 0;
    int dir = ::open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || !walk_plain(dir, floor)) {
      std::perror(argv[2]);
      return 1;
    }
    std::printf("%llu files (%llu)\n", floor.files, floor.checksum);
    return 0;
  }
  if (argc != 2) {
    std::fputs("usage: walk_files [--stat | --hash] DIR\n", stderr);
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
