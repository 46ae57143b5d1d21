#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vortan {

enum class Framework { None, Flask, FastApi, Django };

// How task commands reach the project's tools: through the virtual
// environment the runner puts on PATH, through the lockfile's tool, or
// through the user's PATH.
enum class ToolRunner { Venv, Uv, Poetry, Path };

// Where a project declares a dependency, which decides how a missing tool is
// installed: a declared one is installed from its declaration, not added.
struct Declaration {
  enum class Kind {
    Project,       // [project] dependencies
    Extra,         // [project.optional-dependencies] <group>
    Group,         // [dependency-groups] <group>
    Poetry,        // [tool.poetry.dependencies] or dev-dependencies
    PoetryGroup,   // [tool.poetry.group.<group>.dependencies]
    Requirements,  // a requirements file, named by `file`
  };
  std::string name = {};  // the normalised distribution name
  Kind kind = Kind::Project;
  std::string group = {};  // the extra or group name
  std::string file = {};   // the requirements file, relative to the root
};

// A member of a uv workspace (`[tool.uv.workspace] members`): a project of
// its own below the root. Paths are relative to the workspace root.
struct WorkspaceMember {
  std::string name = {};                  // its task-name form ("api", "core-lib")
  std::string dir = {};                   // "packages/api/"
  std::vector<std::string> code = {};     // "packages/api/src/", ...
  std::optional<std::string> tests = {};  // "packages/api/tests/"
  bool has_test_files = false;            // tests holds test_*.py or *_test.py
  std::vector<std::string> uses = {};     // the names of the members it depends on
};

// What `init` found in a project directory; every path is relative to it,
// directories end in "/".
struct ProjectFacts {
  Framework framework = Framework::None;
  std::string framework_source = {};  // the file that named it ("manage.py", "requirements.txt")
  ToolRunner runner = ToolRunner::Path;
  std::string venv = {};                        // ".venv" or "venv" when there is one
  bool uv_lock = false;                         // uv.lock beside it
  bool poetry_lock = false;                     // poetry.lock beside it
  std::vector<std::string> code = {};           // package directories, "src/", top-level modules
  std::optional<std::string> tests = {};        // "tests/", "test/" or "src/tests/"
  bool has_test_files = false;                  // tests holds test_*.py or *_test.py
  std::vector<std::string> data_dirs = {};      // top-level templates/, static/, locale/, ...
  std::vector<WorkspaceMember> members = {};    // a uv workspace's members, in path order
  std::vector<std::string> config_files = {};   // pyproject.toml, ruff.toml, ...
  std::optional<std::string> flask_app = {};    // the value of `flask --app`
  std::optional<std::string> fastapi_app = {};  // "module:object" for uvicorn
  std::optional<std::string> fastapi_app_dir = {};  // "src" when the module lies under src/
  std::optional<std::string> django_settings = {};  // "mysite/settings.py" or "mysite/settings/"
  std::vector<std::string> django_migrations = {};  // "catalog/migrations/", ...
  bool django_sqlite = false;                       // the default db.sqlite3 database
  bool django_manifest_static = false;              // STATIC_ROOT with a manifest storage
  bool static_version = false;                      // [project] has a literal version
  bool venv_system_site_packages = false;           // pyvenv.cfg includes system site packages
  std::vector<std::string> installed = {};          // the tools found: ruff, pytest, flask, ...
  std::vector<std::string> outside_venv = {};       // those of them found only on PATH
  std::vector<std::string> requirement_files = {};  // requirements*.txt at the root and in the code
  std::vector<Declaration> declared = {};           // the dependencies the project declares
};

// The display name of `framework` ("flask", "fastapi", "django", "python").
std::string_view framework_name(Framework framework);

// Normalised distribution names (lower case, "_" and "." as "-") of the
// dependencies `pyproject_text` declares: [project] dependencies, optional
// dependencies and dependency groups, and poetry's dependency tables. Empty
// when the text is not TOML.
std::vector<std::string> pyproject_dependencies(std::string_view pyproject_text);

// The same dependencies with where each is declared, in the order above.
std::vector<Declaration> pyproject_declarations(std::string_view pyproject_text);

// The member patterns of `[tool.uv.workspace]` (`members`, then `exclude`),
// empty when there is no workspace or the text is not TOML.
struct WorkspacePatterns {
  std::vector<std::string> members;
  std::vector<std::string> exclude;
};
WorkspacePatterns uv_workspace_patterns(std::string_view pyproject_text);

// Whether the relative directory path `dir` ("packages/api") matches the
// workspace pattern `pattern` ("packages/*"): component by component, where
// "*" and "?" stay within one component.
bool matches_member_pattern(std::string_view pattern, std::string_view dir);

// The `[project] name` of `pyproject_text`, if it has a string one.
std::optional<std::string> project_name(std::string_view pyproject_text);

// Whether a pyvenv.cfg text sets include-system-site-packages to true.
bool includes_system_site_packages(std::string_view pyvenv_cfg_text);

// `name` as a normalised distribution name: lower case, "_" and "." as "-".
std::string normalised_name(std::string_view name);

// The distribution names of a requirements file: one requirement a line,
// comments, options ("-r", "-e", "--hash") and URLs without a name skipped.
std::vector<std::string> requirement_names(std::string_view requirements_text);

// The package names a lockfile (uv.lock, poetry.lock) records as `name = "x"`.
std::vector<std::string> lockfile_names(std::string_view lock_text);

// Whether `text` mentions `name` as a whole word of a distribution name (not
// as part of "flask-login" or "pytest_flask").
bool mentions_name(std::string_view text, std::string_view name);

// The framework that `names` (normalised distribution names) point to:
// django, then fastapi, then flask.
Framework framework_from_names(const std::vector<std::string>& names);

// Whether `pyproject_text` gives [project] a literal version (not one listed
// in `dynamic`).
bool has_static_version(std::string_view pyproject_text);

// The settings module `manage.py` sets through DJANGO_SETTINGS_MODULE
// ("mysite.settings"), if it can be read off its text.
std::optional<std::string> django_settings_module(std::string_view manage_py_text);

// Whether Django settings text uses the default SQLite database file
// db.sqlite3.
bool django_uses_default_sqlite(std::string_view settings_text);

// Whether Django settings text sets STATIC_ROOT and a manifest static files
// storage, whose lookups fail until collectstatic has run.
bool django_needs_collectstatic(std::string_view settings_text);

// The directories below the project that Django settings text names as
// `BASE_DIR / "name"` or `os.path.join(BASE_DIR, "name")` (templates, static
// files, translations, fixtures), in order of appearance and without
// repeats; those of STATIC_ROOT and MEDIA_ROOT, which Django writes, are left
// out.
std::vector<std::string> django_data_dirs(std::string_view settings_text);

// The values of the `template_folder` and `static_folder` arguments that
// Flask source text passes as string literals.
std::vector<std::string> flask_data_folders(std::string_view source);

// The name of the module-level object that `source` (Python text) assigns
// `FastAPI(...)` to, if any.
std::optional<std::string> fastapi_object(std::string_view source);

// Whether `source` defines a Flask application factory `create_app`.
bool defines_create_app(std::string_view source);

// The name of the module-level object that `source` assigns `Flask(...)` to.
std::optional<std::string> flask_object(std::string_view source);

// The dotted module name of the Python file at `relative` below the import
// root `import_root` ("" or "src"): "src/app/main.py" gives "app.main",
// "app/__init__.py" gives "app".
std::string module_name(std::string_view relative, std::string_view import_root);

// Looks at the project in `root`: its files as they are, read through the
// platform layer; `search_path` is the PATH in which tools are looked up when
// there is neither a virtual environment nor a lockfile. Never fails: what
// cannot be read is taken as absent.
ProjectFacts scan_project(const std::filesystem::path& root, std::string_view search_path);

}  // namespace vortan
