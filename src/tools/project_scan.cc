/*
 * Builds a ProjectFacts from a directory. One bounded walk gives a Tree of relative paths,
 * find_code derives the code and test locations from it, and the later steps look up names in that
 * snapshot and read single files from disk. The framework found then decides which app finder
 * runs, and the chosen runner decides where tools are looked up. Workspace members repeat the walk
 * and the layout step from their own directory. The order in scan_project matters, because helpers
 * read fields of the facts that earlier steps have filled in.
 */
#include "tools/project_facts.h"

#include "platform/env.h"
#include "platform/files.h"
#include "platform/gitignore.h"
#include "platform/process.h"
#include "platform/walk.h"

#include <algorithm>
#include <set>

namespace vortan {

namespace {

namespace fs = std::filesystem;

// How deep the scan looks (src/package/module.py is three levels) and how
// many entries it takes at most, so that a huge tree costs little.
constexpr std::size_t k_max_depth = 3;
constexpr std::size_t k_max_entries = 20000;

// Directories that hold no project code of their own.
const std::set<std::string, std::less<>> k_skipped = {
    "venv", "env", "node_modules", "build", "dist", "site-packages", "__pycache__", "staticfiles"};

// The tools the templates may call.
constexpr std::string_view k_tools[] = {"ruff", "pytest", "flask", "uvicorn", "python"};

// Top-level directories of files that code reads at run time (templates,
// static files, translations, fixtures), which its tests depend on too.
constexpr std::string_view k_data_dirs[] = {"templates", "static", "locale", "translations",
                                            "fixtures"};

// The paths in `dirs` have no trailing "/", unlike those in ProjectFacts, so a path must lose its
// slash before it is looked up. Being a set, `dirs` is iterated in path order.
struct Tree {
  std::vector<std::string> files;  // relative paths, in walk order (sorted per directory)
  std::set<std::string> dirs;
};

// Whether `relative` (a Python file or package directory) can be imported:
// every component before the ".py" is an identifier. Only such names go into
// commands.
bool importable(std::string_view relative) {
  // The suffix has to go first, since its dot would fail the identifier test. "app/main.py" is
  // checked as "app" and "main"; "my-app/main.py" and "2to3/run.py" are refused.
  if (relative.ends_with(".py")) {
    relative.remove_suffix(3);
  }
  while (true) {
    auto slash = relative.find('/');
    std::string_view part = relative.substr(0, slash);
    // The empty test comes first because front() must not be called on an empty view. It also
    // refuses an empty path and a doubled slash.
    if (part.empty() || (part.front() >= '0' && part.front() <= '9') ||
        !std::all_of(part.begin(), part.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_';
        })) {
      return false;
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    relative.remove_prefix(slash + 1);
  }
}

// Counts components: "main.py" is 1 and "src/app/main.py" is 3.
std::size_t depth_of(std::string_view relative) {
  return static_cast<std::size_t>(std::count(relative.begin(), relative.end(), '/')) + 1;
}

Tree read_tree(const fs::path& root) {
  Tree tree;
  platform::WalkOptions options;
  options.settings = platform::ignore_settings_from(platform::current_environment());
  // Decides only whether a directory is entered. With a limit of 3, "src/app" (depth 2) is entered
  // and its entries are recorded, while "src/app/core" (depth 3) is recorded but stays closed.
  // find_code relies on seeing such closed directories.
  options.enter = [](std::string_view relative) {
    auto slash = relative.rfind('/');
    std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
    return depth_of(relative) < k_max_depth && !k_skipped.contains(name) &&
           !name.ends_with(".egg-info");
  };
  // The walk ends early by returning an error, which is of no interest.
  (void)platform::walk_ignoring(root, options, [&](const platform::WalkEntry& entry) -> Status {
    // Files and directories share one limit. Reaching it ends the walk, and what was gathered so
    // far is still used, so the facts of a huge tree may rest on part of it.
    if (tree.files.size() + tree.dirs.size() >= k_max_entries) {
      return make_error("enough");
    }
    if (entry.kind == platform::EntryKind::Directory) {
      tree.dirs.emplace(entry.relative);
    } else if (entry.regular_file) {
      tree.files.emplace_back(entry.relative);
    }
    return ok();
  });
  return tree;
}

// A missing file and an empty one look the same to the caller. Where existence itself matters, as
// for manage.py or the lockfiles, path_exists is asked instead.
std::string read_or_empty(const fs::path& path) {
  auto text = platform::read_file(path);
  return text.has_value() ? std::move(text).value() : std::string();
}

bool has_file(const Tree& tree, std::string_view relative) {
  return std::find(tree.files.begin(), tree.files.end(), relative) != tree.files.end();
}

// The project's own Python files (tests left aside) in a stable order:
// shallow ones first, then by path.
std::vector<std::string> python_files(const Tree& tree) {
  std::vector<std::string> files;
  for (const auto& file : tree.files) {
    // The names that pass end up as module names in commands, hence the importable check here and
    // not at each finder.
    if (file.ends_with(".py") && !file.starts_with("tests/") && !file.starts_with("test/") &&
        importable(file)) {
      files.push_back(file);
    }
  }
  // The sort must be stable to keep the walk order among files of equal depth. The app finders
  // stop at their first match, so "app.py" is tried before "pkg/__init__.py".
  std::stable_sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    return depth_of(a) < depth_of(b);
  });
  return files;
}

// Tries the evidence from strongest to weakest and stops at the first hit. `source` is written
// only then; without a framework it is left as it was.
Framework detect_framework(const fs::path& root, const std::string& pyproject,
                           const std::vector<std::string>& requirement_files, std::string& source) {
  // The file's presence is enough, whatever it contains, and it outranks a declared dependency on
  // another framework.
  if (platform::path_exists(root / "manage.py")) {
    source = "manage.py";
    return Framework::Django;
  }
  if (auto found = framework_from_names(pyproject_dependencies(pyproject));
      found != Framework::None) {
    source = "pyproject.toml";
    return found;
  }
  for (const auto& file : requirement_files) {
    if (auto found = framework_from_names(requirement_names(read_or_empty(root / file)));
        found != Framework::None) {
      source = file;
      return found;
    }
  }
  // These files are searched for words, not parsed, so the names are tried in the precedence that
  // framework_from_names uses: django, fastapi, flask.
  for (std::string_view file : {"setup.cfg", "setup.py"}) {
    std::string text = read_or_empty(root / file);
    for (auto [name, framework] :
         {std::pair{"django", Framework::Django}, std::pair{"fastapi", Framework::FastApi},
          std::pair{"flask", Framework::Flask}}) {
      if (mentions_name(text, name)) {
        source = file;
        return framework;
      }
    }
  }
  // Lockfiles come last because they also list packages that other packages pull in, so a
  // framework named there need not be the project's own choice.
  for (std::string_view file : {"uv.lock", "poetry.lock"}) {
    if (auto found = framework_from_names(lockfile_names(read_or_empty(root / file)));
        found != Framework::None) {
      source = file;
      return found;
    }
  }
  return Framework::None;
}

// Where a project keeps its code and tests.
struct CodeLayout {
  std::vector<std::string> code;
  std::optional<std::string> tests;
  bool has_test_files = false;
  std::string import_root;  // "src" for a src layout
};

// These are pytest's default file patterns. Only the last component counts, so
// "tests/test_data/x.py" is no test file.
bool is_test_file(std::string_view file) {
  auto slash = file.rfind('/');
  std::string_view name = slash == std::string_view::npos ? file : file.substr(slash + 1);
  return name.ends_with(".py") && (name.starts_with("test_") || name.ends_with("_test.py"));
}

CodeLayout find_code(const Tree& tree) {
  CodeLayout layout;
  // One Python file anywhere below src/ that the walk saw is enough; it need not be in a package.
  bool src_layout = std::any_of(tree.files.begin(), tree.files.end(), [](const std::string& file) {
    return file.starts_with("src/") && file.ends_with(".py");
  });
  if (src_layout) {
    layout.code.emplace_back("src/");
    layout.import_root = "src";
  }
  for (const auto& file : tree.files) {
    auto slash = file.find('/');
    if (slash == std::string::npos) {
      if (file.ends_with(".py")) {
        layout.code.push_back(file);
      }
      continue;
    }
    std::string top = file.substr(0, slash);
    // Only a package directly at the root is added: "pkg/__init__.py" gives "pkg/", while
    // "pkg/sub/__init__.py" does not equal "pkg/__init__.py" and adds nothing. "src" is left out
    // because it was handled above.
    if (file == top + "/__init__.py" && top != "src" && top != "tests" && top != "test" &&
        top != "docs") {
      layout.code.push_back(top + "/");
    }
  }
  // std::unique drops only neighbouring repeats, so the sort has to come before it. It also gives
  // the code list its fixed order.
  std::sort(layout.code.begin(), layout.code.end());
  layout.code.erase(std::unique(layout.code.begin(), layout.code.end()), layout.code.end());
  // The first directory that exists wins, so "src/tests" counts only when the root has neither
  // "tests" nor "test".
  for (std::string_view dir : {"tests", "test", "src/tests"}) {
    if (tree.dirs.contains(std::string(dir))) {
      layout.tests = std::string(dir) + "/";
      break;
    }
  }
  // A directory such as "tests/unit/api" is at depth 3 and was never entered, so it sets
  // has_test_files even though no test file in it was seen.
  if (layout.tests) {
    const std::string& tests = *layout.tests;
    // A directory the walk did not enter may hold tests as well as not.
    layout.has_test_files =
        std::any_of(tree.files.begin(), tree.files.end(),
                    [&](const std::string& file) {
                      return file.starts_with(tests) && is_test_file(file);
                    }) ||
        std::any_of(tree.dirs.begin(), tree.dirs.end(), [&](const std::string& dir) {
          return dir.starts_with(tests) && depth_of(dir) >= k_max_depth;
        });
  }
  return layout;
}

// requirements*.txt and requirements/*.txt at the root and in each code
// directory (an app's src/requirements.txt).
std::vector<std::string> find_requirement_files(const Tree& tree,
                                                const std::vector<std::string>& code) {
  // The empty prefix stands for the root, because each path starts with it. Root files are
  // therefore found first, and detect_framework reads them first.
  std::vector<std::string> places = {""};
  for (const auto& path : code) {
    // Entries without a "/" at the end are single modules and cannot hold a requirements file.
    if (path.ends_with("/")) {
      places.push_back(path);
    }
  }
  std::vector<std::string> found;
  for (const auto& place : places) {
    for (const auto& file : tree.files) {
      if (!file.starts_with(place) || !file.ends_with(".txt")) {
        continue;
      }
      std::string_view rest = std::string_view(file).substr(place.size());
      // 13 is the length of "requirements/", so the second search starts behind that slash.
      // "requirements/dev.txt" passes, while "requirements/old/dev.txt" has another slash and does
      // not.
      if ((rest.starts_with("requirements") && rest.find('/') == std::string_view::npos) ||
          (rest.starts_with("requirements/") && rest.find('/', 13) == std::string_view::npos)) {
        found.push_back(file);
      }
    }
  }
  return found;
}

// The members of the uv workspace whose root is `root`, each scanned as a
// project of its own; paths come back relative to the root.
std::vector<WorkspaceMember> find_members(const fs::path& root, const Tree& tree,
                                          const std::string& pyproject) {
  // Without a workspace table the member patterns are empty, no directory matches, and the result
  // is empty.
  WorkspacePatterns patterns = uv_workspace_patterns(pyproject);
  auto matches_any = [](const std::vector<std::string>& globs, const std::string& dir) {
    return std::any_of(globs.begin(), globs.end(),
                       [&](const std::string& glob) { return matches_member_pattern(glob, dir); });
  };
  std::vector<WorkspaceMember> members;
  std::vector<std::vector<std::string>> dependencies;
  for (const auto& dir : tree.dirs) {
    // An exclude pattern beats a member pattern. The disk is asked last, and so only for
    // directories the patterns let through.
    if (!matches_any(patterns.members, dir) || matches_any(patterns.exclude, dir) ||
        !platform::path_exists(root / dir / "pyproject.toml")) {
      continue;
    }
    std::string text = read_or_empty(root / dir / "pyproject.toml");
    // A fresh walk counts depth from the member. In the root's tree "packages/api" already uses up
    // two of the three levels, too few to see the member's layout.
    CodeLayout layout = find_code(read_tree(root / dir));
    WorkspaceMember member;
    std::string base = dir.substr(dir.rfind('/') + 1);
    // A project without a name takes that of its directory, "api" for "packages/api". After
    // normalising, characters other than lower-case letters, digits and "-" are dropped:
    // "Acme_Core" becomes "acme-core".
    for (char c : normalised_name(project_name(text).value_or(base))) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
        member.name += c;
      }
    }
    // Nothing may be left after the filter, and a member needs a name that is not empty.
    if (member.name.empty()) {
      member.name = "member";
    }
    member.dir = dir + "/";
    for (const auto& path : layout.code) {
      member.code.push_back(member.dir + path);
    }
    if (layout.tests) {
      member.tests = member.dir + *layout.tests;
    }
    member.has_test_files = layout.has_test_files;
    members.push_back(std::move(member));
    // Pushed together with the member, so that index i means the same project in both vectors. The
    // loop below depends on it.
    dependencies.push_back(pyproject_dependencies(text));
  }
  // This needs a second pass because a member can depend on one that comes later in path order, as
  // "packages/api" can on "packages/core". Only `uses` changes here, so the references into
  // `members` stay valid.
  for (std::size_t i = 0; i < members.size(); ++i) {
    for (const auto& other : members) {
      if (&other != &members[i] && std::find(dependencies[i].begin(), dependencies[i].end(),
                                             other.name) != dependencies[i].end()) {
        members[i].uses.push_back(other.name);
      }
    }
  }
  return members;
}

// Adds the directory at `relative` (to the root, as code names it) to the
// data directories when it is one the scan saw inside the project and not
// already below the code.
void add_data_dir(const Tree& tree, const std::string& relative, ProjectFacts& facts) {
  // Normalising works on the text alone: "web/../ui/templates" becomes "ui/templates", the form in
  // which the tree would list it.
  fs::path path = fs::path(relative).lexically_normal();
  std::string dir = path.generic_string();
  // lexically_normal keeps a trailing slash, which would make the lookup in tree.dirs miss.
  while (dir.ends_with("/")) {
    dir.pop_back();
  }
  // "." would make the whole project a data directory, and a path that still starts with ".."
  // after normalising leads out of it.
  if (dir.empty() || dir == "." || path.is_absolute() || dir.starts_with("..") ||
      !tree.dirs.contains(dir)) {
    return;
  }
  // Reads facts.code, which must be filled in before the first call. The slash added to `dir`
  // makes whole components count: "app2/" does not start with "app/".
  bool inside_code = std::any_of(facts.code.begin(), facts.code.end(), [&](const std::string& c) {
    return c.ends_with("/") && (dir + "/").starts_with(c);
  });
  // The same directory may come from the usual names and again from the settings; the first one
  // keeps its place.
  if (!inside_code && std::find(facts.data_dirs.begin(), facts.data_dirs.end(), dir + "/") ==
                          facts.data_dirs.end()) {
    facts.data_dirs.push_back(dir + "/");
  }
}

// The template and static folders the app's module names, relative to it.
void find_flask_folders(const fs::path& root, const Tree& tree, const std::string& file,
                        ProjectFacts& facts) {
  // For "web/__init__.py" the base is "web/", so '../ui' is handed on as "web/../ui". A module at
  // the root has an empty base.
  auto slash = file.rfind('/');
  std::string base = slash == std::string::npos ? "" : file.substr(0, slash + 1);
  for (const auto& folder : flask_data_folders(read_or_empty(root / file))) {
    add_data_dir(tree, base + folder, facts);
  }
}

void find_flask_app(const fs::path& root, const Tree& tree, const std::vector<std::string>& files,
                    const std::string& import_root, ProjectFacts& facts) {
  // A factory in any package's __init__.py is preferred to a module-level object, even one in a
  // shallower file, because this loop finishes before the next starts.
  for (const auto& file : files) {
    if (file.ends_with("/__init__.py") && defines_create_app(read_or_empty(root / file))) {
      facts.flask_app = module_name(file, import_root);
      find_flask_folders(root, tree, file, facts);
      return;
    }
  }
  for (const auto& file : files) {
    if (auto object = flask_object(read_or_empty(root / file))) {
      std::string module = module_name(file, import_root);
      // Flask finds objects called "app" or "application" by itself, so the module is enough. Any
      // other name must be spelled out: `web = Flask(...)` in server.py gives "server:web".
      facts.flask_app =
          *object == "app" || *object == "application" ? module : module + ":" + *object;
      find_flask_folders(root, tree, file, facts);
      return;
    }
  }
}

void find_fastapi_app(const fs::path& root, const std::vector<std::string>& files,
                      const std::string& import_root, ProjectFacts& facts) {
  for (const auto& file : files) {
    if (auto object = fastapi_object(read_or_empty(root / file))) {
      // Uvicorn has to be told the object, so even "app" is written out here: "src/app/main.py"
      // gives "app.main:app", with "src" as the directory to import from.
      facts.fastapi_app = module_name(file, import_root) + ":" + *object;
      if (!import_root.empty() && file.starts_with(import_root + "/")) {
        facts.fastapi_app_dir = import_root;
      }
      return;
    }
  }
}

void find_django_project(const fs::path& root, const Tree& tree, ProjectFacts& facts) {
  // When the module cannot be read from manage.py, the settings fields keep their defaults, but
  // the migrations below are still collected.
  if (auto module = django_settings_module(read_or_empty(root / "manage.py"))) {
    std::string path = *module;
    // "mysite.settings" becomes "mysite/settings", which may be a file once ".py" is added or else
    // a package directory.
    std::replace(path.begin(), path.end(), '.', '/');
    std::string settings_text;
    if (has_file(tree, path + ".py")) {
      facts.django_settings = path + ".py";
      settings_text = read_or_empty(root / (path + ".py"));
    } else if (tree.dirs.contains(path)) {
      facts.django_settings = path + "/";
      // The files of a settings package are joined into one text, so a STATIC_ROOT in one and a
      // manifest storage in another are seen together.
      for (const auto& file : tree.files) {
        if (file.starts_with(path + "/") && file.ends_with(".py")) {
          settings_text += read_or_empty(root / file);
        }
      }
    }
    facts.django_sqlite = django_uses_default_sqlite(settings_text);
    for (const auto& dir : django_data_dirs(settings_text)) {
      add_data_dir(tree, dir, facts);
    }
    facts.django_manifest_static = django_needs_collectstatic(settings_text);
  }
  for (const auto& dir : tree.dirs) {
    // Depth 2 means an app directly below the root: "catalog/migrations" is taken,
    // "apps/catalog/migrations" is not.
    if (dir.ends_with("/migrations") && depth_of(dir) == 2) {
      facts.django_migrations.push_back(dir + "/");
    }
  }
}

// A tool counts as installed when the task will find it: in the virtual
// environment or the lockfile, or else on PATH, which the runner keeps
// behind the environment's bin directory.
void find_tools(const fs::path& root, std::string_view search_path, ProjectFacts& facts) {
  // Stays empty for the other two runners, which do not consult a lockfile. The runner and the
  // environment's directory must be set in `facts` before this is called.
  std::vector<std::string> locked;
  if (facts.runner == ToolRunner::Uv) {
    locked = lockfile_names(read_or_empty(root / "uv.lock"));
  } else if (facts.runner == ToolRunner::Poetry) {
    locked = lockfile_names(read_or_empty(root / "poetry.lock"));
  }
  for (std::string_view tool : k_tools) {
    bool installed = false;
    switch (facts.runner) {
      case ToolRunner::Venv:
        installed = platform::path_exists(root / facts.venv / "bin" / tool);
        break;
      case ToolRunner::Uv:
      case ToolRunner::Poetry:
        // python is taken as present without a look at the lockfile, which records packages and
        // not the interpreter.
        installed =
            tool == "python" || std::find(locked.begin(), locked.end(), tool) != locked.end();
        break;
      case ToolRunner::Path:
        break;
    }
    // PATH is the fallback for each runner and the only source for ToolRunner::Path. There python
    // is looked up as "python3" but still recorded as "python". With another runner a tool found
    // this way is also noted in outside_venv.
    if (!installed &&
        platform::program_exists(
            tool == "python" && facts.runner == ToolRunner::Path ? "python3" : tool, search_path)) {
      installed = true;
      if (facts.runner != ToolRunner::Path) {
        facts.outside_venv.emplace_back(tool);
      }
    }
    if (installed) {
      facts.installed.emplace_back(tool);
    }
  }
}

}  // namespace

ProjectFacts scan_project(const fs::path& root, std::string_view search_path) {
  ProjectFacts facts;
  Tree tree = read_tree(root);
  std::string pyproject = read_or_empty(root / "pyproject.toml");

  // ".venv" wins when both exist. The bin directory is required, so a folder that just happens to
  // be called "venv" does not count.
  for (std::string_view venv : {".venv", "venv"}) {
    if (platform::is_directory(root / venv / "bin")) {
      facts.venv = venv;
      break;
    }
  }
  facts.uv_lock = platform::path_exists(root / "uv.lock");
  facts.poetry_lock = platform::path_exists(root / "poetry.lock");
  // An environment beats a lockfile, and uv.lock beats poetry.lock. Both lock flags are kept as
  // found, whichever runner is chosen.
  facts.runner = !facts.venv.empty() ? ToolRunner::Venv
                 : facts.uv_lock     ? ToolRunner::Uv
                 : facts.poetry_lock ? ToolRunner::Poetry
                                     : ToolRunner::Path;

  if (!facts.venv.empty()) {
    facts.venv_system_site_packages =
        includes_system_site_packages(read_or_empty(root / facts.venv / "pyvenv.cfg"));
  }

  CodeLayout layout = find_code(tree);
  facts.code = layout.code;
  facts.tests = layout.tests;
  facts.has_test_files = layout.has_test_files;
  const std::string& import_root = layout.import_root;
  // Needs facts.code from above, since requirements files beside the code count too, and has to
  // come before detect_framework, which reads them.
  facts.requirement_files = find_requirement_files(tree, facts.code);
  facts.framework =
      detect_framework(root, pyproject, facts.requirement_files, facts.framework_source);
  facts.declared = pyproject_declarations(pyproject);
  // Added after the pyproject.toml entries, file by file. A dependency declared in two places
  // appears twice, each time with its own origin.
  for (const auto& file : facts.requirement_files) {
    for (auto& name : requirement_names(read_or_empty(root / file))) {
      facts.declared.push_back(
          {.name = std::move(name), .kind = Declaration::Kind::Requirements, .file = file});
    }
  }
  // Runs after facts.code is set, which add_data_dir checks against, and before the framework
  // step, so the usual names precede those the code names.
  for (std::string_view dir : k_data_dirs) {
    add_data_dir(tree, std::string(dir), facts);
  }
  facts.members = find_members(root, tree, pyproject);
  for (std::string_view file :
       {"pyproject.toml", "setup.cfg", "ruff.toml", ".ruff.toml", "pytest.ini"}) {
    if (platform::path_exists(root / file)) {
      facts.config_files.emplace_back(file);
    }
  }
  facts.static_version = has_static_version(pyproject);

  std::vector<std::string> files = python_files(tree);
  // Only the detected framework's fields are filled in; those of the others keep their defaults.
  switch (facts.framework) {
    case Framework::Flask:
      find_flask_app(root, tree, files, import_root, facts);
      break;
    case Framework::FastApi:
      find_fastapi_app(root, files, import_root, facts);
      break;
    case Framework::Django:
      find_django_project(root, tree, facts);
      break;
    case Framework::None:
      break;
  }
  find_tools(root, search_path, facts);
  return facts;
}

}  // namespace vortan
