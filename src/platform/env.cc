#include "platform/env.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string_view>
#include <unordered_set>

extern char** environ;

namespace vortan::platform {

Env current_environment() {
  Env env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* eq = std::strchr(*entry, '=');
    if (eq == nullptr) {
      continue;
    }
    // The first definition of a name wins, as getenv does.
    env.emplace(std::string(*entry, static_cast<std::size_t>(eq - *entry)), std::string(eq + 1));
  }
  return env;
}

Env take_env_with_prefix(std::string_view prefix) {
  Env taken;
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    char* eq = std::strchr(*entry, '=');
    if (eq == nullptr || !std::string_view(*entry).starts_with(prefix)) {
      continue;
    }
    std::string name(*entry, static_cast<std::size_t>(eq - *entry));
    taken.emplace(name, std::string(eq + 1));
    // /proc/<pid>/environ reads the memory area that held the environment
    // at exec, whatever `environ` points to later; unsetenv alone would only
    // drop the pointer. So the value is overwritten where it lies: at start-up
    // every entry still points into that area (the strings on the initial
    // stack), which is writable. The name stays, followed by NUL bytes.
    std::memset(eq + 1, 0, std::strlen(eq + 1));
    names.push_back(std::move(name));
  }
  for (const std::string& name : names) {
    ::unsetenv(name.c_str());
  }
  return taken;
}

void add_env_defaults(const std::vector<std::pair<std::string, std::string>>& entries) {
  // The views point into the environment's own strings and into `added`, so no name is copied.
  std::unordered_set<std::string_view> names;
  std::size_t count = 0;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry, ++count) {
    const char* eq = std::strchr(*entry, '=');
    names.emplace(*entry,
                  eq == nullptr ? std::strlen(*entry) : static_cast<std::size_t>(eq - *entry));
  }
  // The strings and the array must outlive every later reader of the
  // environment, so they are kept for the life of the process.
  static std::deque<std::string> added;
  std::vector<char*> fresh;
  for (const auto& [name, value] : entries) {
    if (name.empty() || name.find('=') != std::string::npos || names.contains(name)) {
      continue;
    }
    added.push_back(name + "=" + value);
    // A deque never moves its elements on push_back, so this view and the pointer below stay good.
    // Recording the name makes a later pair with the same name be skipped.
    names.emplace(added.back().data(), name.size());
    fresh.push_back(added.back().data());
  }
  if (fresh.empty()) {
    return;
  }
  static std::deque<std::vector<char*>> arrays;
  std::vector<char*>& array = arrays.emplace_back();
  // Old entries, new entries and the closing null pointer: 40 variables plus 3 defaults need 44
  // slots.
  array.reserve(count + fresh.size() + 1);
  array.assign(environ, environ + count);
  array.insert(array.end(), fresh.begin(), fresh.end());
  array.push_back(nullptr);
  environ = array.data();
}

}  // namespace vortan::platform
