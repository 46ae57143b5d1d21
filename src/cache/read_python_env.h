#pragma once

#include <filesystem>
#include <string_view>

#include "cache/digest_index.h"
#include "cache/python_env.h"

namespace vortan {

// The Python environment of the project at `root`, read without starting
// Python: the venv a task's PATH starts with (".venv", else "venv", as the
// runner chooses), its `pyvenv.cfg` and the `*.dist-info` and `*.egg-info`
// entries of its `lib/python*/site-packages`; without one, the `python3`
// that `search_path` (the run's PATH) finds. Each program's and pin file's
// digest goes through `index`, so an unchanged file is not read again.
// Never fails: what cannot be read counts as absent. Any thread.
PythonEnv read_python_env(const std::filesystem::path& root, std::string_view search_path,
                          DigestIndex& index);

}  // namespace vortan
