/*
 * Builds and removes directory chains too deep for a single path, and runs a function under a
 * descriptor limit. Both tree functions move one level at a time with openat and close the level
 * they leave, so neither path length nor open descriptors grow with the depth.
 */
#include "testing/deep_tree.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vortan::testing {

void make_deep_tree(const std::filesystem::path& root, std::size_t depth,
                    const std::vector<std::size_t>& files_at) {
  auto add_file = [&](int dir, std::size_t level) {
    for (std::size_t at : files_at) {
      if (at == level) {
        int fd = ::openat(dir, "f", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::string text = std::to_string(level);
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
      }
    }
  };
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  add_file(dir, 0);
  for (std::size_t level = 1; level <= depth && dir >= 0; ++level) {
    ::mkdirat(dir, "d", 0755);
    int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    dir = next;
    add_file(dir, level);
  }
  ::close(dir);
}

void remove_deep_tree(const std::filesystem::path& root, std::size_t depth) {
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::size_t level = 0;
  for (; level < depth && dir >= 0; ++level) {
    int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) {
      break;
    }
    ::close(dir);
    dir = next;
  }
  // Climbs back from the deepest level reached. Each directory loses its "f" first and is then
  // removed from its parent, because only an empty directory can be removed. The loop ends at
  // level 0, so root itself stays.
  while (dir >= 0) {
    ::unlinkat(dir, "f", 0);
    if (level == 0) {
      break;
    }
    int parent = ::openat(dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    dir = parent;
    ::unlinkat(dir, "d", AT_REMOVEDIR);
    --level;
  }
  ::close(dir);
}

std::string deep_tree_path(std::size_t depth) {
  std::string path;
  for (std::size_t level = 0; level < depth; ++level) {
    path += level == 0 ? "d" : "/d";
  }
  return path;
}

std::string run_with_descriptor_limit(unsigned long limit,
                                      const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) {
    return "";
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Set in the child only, so the caller keeps its own limit. The pipe is already open and stays
    // usable under a lower one.
    rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_NOFILE, &rl);
    std::string text = body();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  // Reads to end of file before waiting for the child: a text larger than the pipe would otherwise
  // block the child's write and both sides would wait forever.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return text;
}

}  // namespace vortan::testing
