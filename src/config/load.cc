#include "config/load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "config/toml_schema.h"
#include "platform/env.h"
#include "platform/user_dirs.h"

namespace vortan {

namespace {

// The whole content of `path`. Reading a directory fails here with EISDIR, so
// a directory named like a project file gives the OS's own words. Opened
// without blocking so that a named pipe in a file's place cannot stall the
// program.
Result<std::string> read_text(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return os_error(errno);
  }
  std::string text;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      int saved = errno;
      ::close(fd);
      return os_error(saved);
    }
    if (n == 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

Config merge_configs(Config base, const Config& project) {
  for (const auto& [name, value] : project.vars) {
    base.vars.insert_or_assign(name, value);
  }
  for (const auto& [name, task] : project.tasks) {
    base.tasks.insert_or_assign(name, task);
  }
  return base;
}

Result<Config> load_config_with_user_file(const ConfigSource& source,
                                          const std::optional<std::filesystem::path>& user_file) {
  Config base;
  struct stat info {};
  if (user_file && ::stat(user_file->c_str(), &info) == 0) {
    if (auto text = read_text(*user_file)) {
      if (auto user =
              parse_config_text(*text, ConfigSource::Kind::Standalone, user_file->string())) {
        base = std::move(user).value();
      }
    }
  }
  TRY_ASSIGN(std::string text, read_text(source.path));
  TRY_ASSIGN(Config project, parse_config_text(text, source.kind, source.path.string()));
  return merge_configs(std::move(base), project);
}

Result<Config> load_config(const ConfigSource& source) {
  return load_config_with_user_file(source,
                                    platform::user_config_file(platform::current_environment()));
}

}  // namespace vortan
