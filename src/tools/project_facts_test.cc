/*
 * Checks the text readers and the project scan against literal inputs. The readers take a string,
 * so their tests pass snippets of TOML, Python, requirements or lockfile text and compare what
 * comes back. The scan tests lay out a small tree through TempDir, run scan_project on it and
 * compare fields of the returned ProjectFacts. Lists are mostly compared whole, so the order of
 * names and paths is checked along with their presence. Tables of cases run in loops under
 * SCOPED_TRACE, which names the failing case in the message.
 */
#include "tools/project_facts.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace vortan {
namespace {

using testing::TempDir;
using Names = std::vector<std::string>;

TEST(ProjectFacts, ReadsDependencyNames) {
  // The expected list follows the order of the tables, and each name is stripped to its bare form:
  // "Flask>=3" loses its version, "python_dotenv ; ..." its marker, "pytest[cov]" its extra.
  // Poetry's names come from the table keys, so "FastAPI" is lowered too.
  EXPECT_EQ(pyproject_dependencies(
                "[project]\ndependencies = [\"Flask>=3\", \"python_dotenv ; python_version>'3'\"]\n"
                "[project.optional-dependencies]\ntest = [\"pytest[cov]\"]\n"
                "[dependency-groups]\ndev = [\"ruff\"]\n"
                "[tool.poetry.dependencies]\nFastAPI = \"*\"\n"
                "[tool.poetry.group.lint.dependencies]\nmypy = \"*\"\n"),
            (Names{"flask", "python-dotenv", "pytest", "ruff", "fastapi", "mypy"}));
  // Broken TOML gives an empty list, the same answer as a project without dependencies.
  EXPECT_EQ(pyproject_dependencies("not = toml = at all"), Names{});
  // Of the seven lines only two name a distribution. The pin, the trailing comment and the
  // "[standard]" extra are cut off, while the "-r" and "-e" options and the bare URL give no name.
  EXPECT_EQ(requirement_names("# web\nfastapi==0.110  # pinned\n-r base.txt\n\n"
                              "-e .\nuvicorn[standard]>=0.29\nhttps://x.invalid/a.whl\n"),
            (Names{"fastapi", "uvicorn"}));
  // The inline `name = "x"` inside requires-dist must not count as a locked package, or a mere
  // requirement would look like something installed.
  EXPECT_EQ(lockfile_names("[[package]]\nname = \"Django\"\nversion = \"5\"\n"
                           "[package.metadata]\nrequires-dist = [{ name = \"x\" }]\n"),
            Names{"django"});
}

TEST(ProjectFacts, FrameworkFromNames) {
  struct Case {
    const char* name;
    Names names;
    Framework want;
  };
  // The input order is the reverse of the precedence in the first two cases, so picking the first
  // known name would fail them.
  const Case cases[] = {
      {"django first", {"flask", "fastapi", "django"}, Framework::Django},
      {"fastapi before flask", {"flask", "fastapi"}, Framework::FastApi},
      {"flask", {"flask"}, Framework::Flask},
      {"an extension is not the framework", {"flask-login", "pytest-django"}, Framework::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(framework_from_names(c.names), c.want);
  }
  // Matching ignores case: "Flask" in the text answers to "flask". The ">" after it ends the word.
  EXPECT_TRUE(mentions_name("install_requires = Flask>=2", "flask"));
  EXPECT_TRUE(mentions_name("install_requires=['flask']", "flask"));
  // Both "-" and "_" continue a name, so neither "flask-login" nor "pytest_flask" is a mention of
  // flask.
  EXPECT_FALSE(mentions_name("install_requires=['flask-login', 'pytest_flask']", "flask"));
}

TEST(ProjectFacts, ReadsPythonSources) {
  struct Case {
    const char* name;
    const char* source;
    std::optional<std::string> fastapi;
    std::optional<std::string> flask;
    bool factory;
  };
  // Each source goes through all three readers, so a case also proves that the other two stay
  // silent. The factory case shows why: its `app` is local to the function, so only the factory is
  // reported, not an object.
  const Case cases[] = {
      {"plain FastAPI", "from fastapi import FastAPI\napp = FastAPI(title='x')\n", "app",
       std::nullopt, false},
      {"annotated and qualified", "api: fastapi.FastAPI = fastapi.FastAPI()\n", "api", std::nullopt,
       false},
      {"indented is not module level", "def f():\n    app = FastAPI()\n", std::nullopt,
       std::nullopt, false},
      {"comparison is no assignment", "ok = x == FastAPI()\n", std::nullopt, std::nullopt, false},
      {"flask object", "application = Flask(__name__)\n", std::nullopt, "application", false},
      {"factory", "def create_app(test_config=None):\n    app = Flask(__name__)\n", std::nullopt,
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fastapi_object(c.source), c.fastapi);
    EXPECT_EQ(flask_object(c.source), c.flask);
    EXPECT_EQ(defines_create_app(c.source), c.factory);
  }
  // The import root and ".py" are dropped and the slashes become dots. For an "__init__.py" the
  // package itself is the module, hence "flaskr" and not "flaskr.__init__".
  EXPECT_EQ(module_name("src/app/main.py", "src"), "app.main");
  EXPECT_EQ(module_name("flaskr/__init__.py", ""), "flaskr");
  EXPECT_EQ(module_name("main.py", ""), "main");
}

TEST(ProjectFacts, ReadsDjangoAndProjectSettings) {
  EXPECT_EQ(
      django_settings_module("def main():\n    os.environ.setdefault('DJANGO_SETTINGS_MODULE', "
                             "'locallibrary.settings')\n"),
      "locallibrary.settings");
  EXPECT_EQ(django_settings_module("import sys\n"), std::nullopt);
  // The variable's name alone is not enough. Here its value is computed at run time, so there is
  // no module to read and the 'X' must not be taken for one.
  EXPECT_EQ(django_settings_module("DJANGO_SETTINGS_MODULE = os.environ['X']\n"), std::nullopt);
  // The database file name appears on another line than the engine, so the reader has to look at
  // the whole text.
  EXPECT_TRUE(django_uses_default_sqlite(
      "DATABASES = {'default': {'ENGINE': 'django.db.backends.sqlite3',\n"
      "'NAME': BASE_DIR / 'db.sqlite3'}}\n"));
  EXPECT_FALSE(django_uses_default_sqlite("'ENGINE': 'django.db.backends.postgresql'\n"));
  // The storage is written with a package prefix and as part of a longer class name, and still has
  // to be recognised as a manifest storage.
  const std::string manifest =
      "STORAGES = {'staticfiles': {'BACKEND': "
      "'whitenoise.storage.CompressedManifestStaticFilesStorage'}}\n";
  // Both halves are needed: the manifest storage and a STATIC_ROOT. The next two lines take one
  // away at a time and expect false.
  EXPECT_TRUE(django_needs_collectstatic("STATIC_ROOT = BASE_DIR / 'staticfiles'\n" + manifest));
  EXPECT_FALSE(django_needs_collectstatic(manifest));
  EXPECT_FALSE(django_needs_collectstatic("STATIC_ROOT = BASE_DIR / 'staticfiles'\n"));
  EXPECT_TRUE(has_static_version("[project]\nname = \"x\"\nversion = \"1.0\"\n"));
  // A version listed under `dynamic` is computed at build time, so there is no literal one. The
  // poetry version below lies outside [project] and does not count either.
  EXPECT_FALSE(has_static_version("[project]\nname = \"x\"\ndynamic = [\"version\"]\n"));
  EXPECT_FALSE(has_static_version("[tool.poetry]\nversion = \"1.0\"\n"));
}

// What the scan finds in small trees: the framework from whichever file
// names it, the code and tests directories, and how tools are reached.
TEST(ProjectFacts, ScansProjects) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    Framework framework;
    Names code;
    std::optional<std::string> tests;
    ToolRunner runner;
  };
  // Several cases hold two competing hints. manage.py beats the fastapi requirement, and .venv/bin
  // beats uv.lock. In the last case "venv" has no bin directory, so it is no environment and
  // uv.lock decides the runner, yet its files are still left out of the code. "docs" is a package
  // by its __init__.py but is not counted as code.
  const Case cases[] = {
      {"manage.py means django",
       {{"manage.py", ""}, {"requirements.txt", "fastapi\n"}, {"site/__init__.py", ""}},
       Framework::Django,
       {"manage.py", "site/"},
       std::nullopt,
       ToolRunner::Path},
      {"fastapi from requirements-dev.txt, code under src/",
       {{"requirements-dev.txt", "fastapi\n"}, {"src/main.py", ""}, {"tests/t.py", ""}},
       Framework::FastApi,
       {"src/"},
       "tests/",
       ToolRunner::Path},
      {"flask from setup.py, venv wins over uv.lock",
       {{"setup.py", "setup(install_requires=['flask'])"},
        {".venv/bin/", ""},
        {"uv.lock", ""},
        {"pkg/__init__.py", ""},
        {"test/x.py", ""}},
       Framework::Flask,
       {"pkg/", "setup.py"},
       "test/",
       ToolRunner::Venv},
      {"fastapi from the requirements beside the code",
       {{"src/main.py", ""}, {"src/requirements.txt", "fastapi\n"}, {"tests/test_main.py", ""}},
       Framework::FastApi,
       {"src/"},
       "tests/",
       ToolRunner::Path},
      {"lockfile as the last resort",
       {{"poetry.lock", "name = \"flask\"\n"}, {"docs/__init__.py", ""}},
       Framework::Flask,
       {},
       std::nullopt,
       ToolRunner::Poetry},
      {"ignored and virtual environment trees are no code",
       {{".gitignore", "generated/\n"},
        {".git/", ""},
        {"generated/__init__.py", ""},
        {"venv/lib/x.py", ""},
        {"uv.lock", ""}},
       Framework::None,
       {},
       std::nullopt,
       ToolRunner::Uv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A path ending in "/" has to become a directory here: the Venv case passes only if .venv/bin
    // is one.
    TempDir dir(c.files);
    ProjectFacts facts = scan_project(dir.path(), "");
    EXPECT_EQ(facts.framework, c.framework);
    // The code list is sorted by the scan, so "pkg/" comes before "setup.py" whatever order the
    // files were listed in.
    EXPECT_EQ(facts.code, c.code);
    EXPECT_EQ(facts.tests, c.tests);
    EXPECT_EQ(facts.runner, c.runner);
  }
}

TEST(ProjectFacts, ReadsWorkspaceAndEnvironmentSettings) {
  struct Case {
    const char* pattern;
    const char* dir;
    bool want;
  };
  const Case cases[] = {
      {"packages/*", "packages/api", true},
      {"packages/*", "packages/api/src", false},
      {"./libs/core/", "libs/core", true},
      {"libs/c?re", "libs/core", true},
      {"*", "packages", true},
      {"packages/*-svc", "packages/api", false},
      {"packages/*/*", "packages/api", false},
      {"apps", "apps2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.dir);
    EXPECT_EQ(matches_member_pattern(c.pattern, c.dir), c.want);
  }
  // The number 3 among the members is dropped without spoiling the rest of the list.
  auto patterns = uv_workspace_patterns(
      "[tool.uv.workspace]\nmembers = [\"packages/*\", 3]\nexclude = [\"packages/old\"]\n");
  EXPECT_EQ(patterns.members, Names{"packages/*"});
  EXPECT_EQ(patterns.exclude, Names{"packages/old"});
  EXPECT_TRUE(uv_workspace_patterns("[project]\nname = \"x\"\n").members.empty());

  auto declared = pyproject_declarations(
      "[project]\ndependencies = [\"flask\"]\n[dependency-groups]\ndev = [\"Pytest>=8\"]\n"
      "[tool.poetry.group.lint.dependencies]\nruff = \"*\"\n");
  // Stops the test on a wrong count, since the lines below index into the vector. Entry 0 is flask
  // from [project], followed by the dependency group and then poetry's group.
  ASSERT_EQ(declared.size(), 3U);
  EXPECT_EQ(declared[1].name, "pytest");
  EXPECT_EQ(declared[1].kind, Declaration::Kind::Group);
  EXPECT_EQ(declared[1].group, "dev");
  EXPECT_EQ(declared[2].kind, Declaration::Kind::PoetryGroup);
  EXPECT_EQ(declared[2].group, "lint");

  // The value is accepted in any case and with a "\r" before the line end. A comment that mentions
  // the key sets nothing, as the last line checks.
  EXPECT_TRUE(
      includes_system_site_packages("home = /usr/bin\ninclude-system-site-packages = True\r\n"));
  EXPECT_FALSE(includes_system_site_packages("include-system-site-packages = false\n"));
  EXPECT_FALSE(includes_system_site_packages("# include-system-site-packages\n"));
}

// A uv workspace root: each member matched by the patterns and holding a
// pyproject.toml is scanned as a project of its own, with the members it
// depends on; the data directories beside the code; the requirements beside
// the code as declarations.
TEST(ProjectFacts, ScansWorkspaceMembersAndDataDirectories) {
  // The tree has four directories under packages/, but "old" is excluded and "notes" has no
  // pyproject.toml. "Acme_Core" and "acme-core>=1" are spelled differently on purpose: they meet
  // only after both are normalised.
  TempDir dir({{"pyproject.toml",
                "[tool.uv.workspace]\nmembers = [\"packages/*\"]\nexclude = [\"packages/old\"]\n"},
               {"packages/core/pyproject.toml", "[project]\nname = \"Acme_Core\"\n"},
               {"packages/core/src/acme_core/__init__.py", ""},
               {"packages/core/tests/test_core.py", ""},
               {"packages/api/pyproject.toml",
                "[project]\nname = \"api\"\ndependencies = [\"acme-core>=1\", \"httpx\"]\n"},
               {"packages/api/api/__init__.py", ""},
               {"packages/api/api/requirements.txt", "uvicorn\n"},
               {"packages/api/tests/__init__.py", ""},
               {"packages/old/pyproject.toml", "[project]\nname = \"old\"\n"},
               {"packages/notes/readme.md", ""},
               {"templates/base.html", ""},
               {"static/", ""},
               {"media/x.png", ""},
               {"app/__init__.py", ""},
               {"app/requirements-dev.txt", "pytest\n"}});
  ProjectFacts facts = scan_project(dir.path(), "");
  // Members come in path order, so "packages/api" is at 0 and "packages/core" at 1. The references
  // below rely on both being there.
  ASSERT_EQ(facts.members.size(), 2U);
  const WorkspaceMember& api = facts.members[0];
  const WorkspaceMember& core = facts.members[1];
  EXPECT_EQ(api.name, "api");
  EXPECT_EQ(api.dir, "packages/api/");
  EXPECT_EQ(api.code, Names{"packages/api/api/"});
  EXPECT_EQ(api.tests, "packages/api/tests/");
  // The tests directory exists but holds just an __init__.py, which does not match the test file
  // patterns.
  EXPECT_FALSE(api.has_test_files);
  // httpx is a dependency too, but it is no member of the workspace and so is not listed.
  EXPECT_EQ(api.uses, Names{"acme-core"});
  EXPECT_EQ(core.name, "acme-core");
  EXPECT_EQ(core.code, Names{"packages/core/src/"});
  EXPECT_TRUE(core.has_test_files);
  EXPECT_EQ(core.uses, Names{});
  // "media/" is in the tree but is neither one of the usual names nor named by any code, so it
  // stays out.
  EXPECT_EQ(facts.data_dirs, (Names{"templates/", "static/"}));
  // The requirements file under packages/api/api is missing here because "packages/" has no
  // __init__.py and is not part of the root project's code; "app/" is.
  EXPECT_EQ(facts.requirement_files, Names{"app/requirements-dev.txt"});
  // The root pyproject.toml declares no dependencies, so the one entry can only come from the
  // requirements file.
  ASSERT_EQ(facts.declared.size(), 1U);
  EXPECT_EQ(facts.declared[0].name, "pytest");
  EXPECT_EQ(facts.declared[0].file, "app/requirements-dev.txt");
}

// The data directories the tests read: the usual names beside the code, and
// those the Django settings or the Flask app name, when they exist inside the
// project and outside the code.
TEST(ProjectFacts, FindsTheDataDirectoriesTheCodeNames) {
  // Four things are dropped: the second 'assets' as a repeat, 'collected' because it belongs to
  // STATIC_ROOT, and the bare BASE_DIR.parent, which names no directory. The names keep the order
  // of the text.
  EXPECT_EQ(django_data_dirs("TEMPLATES = [{'DIRS': [BASE_DIR / 'templates']}]\n"
                             "STATICFILES_DIRS = [BASE_DIR / \"assets\", BASE_DIR/'assets']\n"
                             "STATIC_ROOT = BASE_DIR / 'collected'\n"
                             "LOCALE_PATHS = [os.path.join(BASE_DIR, 'lang')]\n"
                             "DB = BASE_DIR.parent\n"),
            (Names{"templates", "assets", "lang"}));
  // The spaces around "=" are allowed, but `x.static_folder == 'a'` is a comparison and not an
  // argument, so 'a' is not returned.
  EXPECT_EQ(
      flask_data_folders("app = Flask(__name__, template_folder='../ui',\n"
                         "            static_folder = \"public\")\nif x.static_folder == 'a':\n"),
      (Names{"../ui", "public"}));

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    Names want;
  };
  // Each expected list leaves something out. 'missing' is not on disk, 'collected' belongs to
  // STATIC_ROOT, and site/fixtures lies below the code directory "site/". '../ui/templates' is
  // taken from "web/" and comes out as "ui/templates/", whereas '/etc' becomes "web/etc", which
  // the tree lacks. '../../outside' leaves the project.
  const Case cases[] = {
      {"django settings",
       {{"manage.py", "os.environ.setdefault('DJANGO_SETTINGS_MODULE', 'site.settings')\n"},
        {"site/__init__.py", ""},
        {"site/settings.py",
         "STATICFILES_DIRS = [BASE_DIR / 'assets', BASE_DIR / 'missing']\n"
         "STATIC_ROOT = BASE_DIR / 'collected'\nFIXTURE_DIRS = [BASE_DIR / 'site/fixtures']\n"},
        {"templates/", ""},
        {"assets/", ""},
        {"collected/", ""},
        {"site/fixtures/", ""}},
       {"templates/", "assets/"}},
      {"flask factory naming folders beside its package",
       {{"requirements.txt", "flask\n"},
        {"web/__init__.py",
         "def create_app():\n    return Flask(__name__, template_folder='../ui/templates',\n"
         "                 static_folder='/etc')\n"},
        {"ui/templates/", ""},
        {"static/", ""}},
       {"static/", "ui/templates/"}},
      {"flask module naming a folder that is not there",
       {{"requirements.txt", "flask\n"},
        {"app.py", "app = Flask(__name__, template_folder='../../outside')\n"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir(c.files);
    EXPECT_EQ(scan_project(dir.path(), "").data_dirs, c.want);
  }
}

// A tool counts as installed where the task will find it: in the virtual
// environment, or on PATH behind it.
TEST(ProjectFacts, FindsToolsWhereTheTaskWill) {
  TempDir dir({{".venv/bin/ruff", ""},
               {".venv/pyvenv.cfg", "include-system-site-packages = true\n"},
               {"bin/pytest", ""},
               {"bin/flask", ""}});
  // bin/flask is left without execute permission, so it must not count as a program on PATH.
  for (const char* tool : {".venv/bin/ruff", "bin/pytest"}) {
    std::filesystem::permissions(dir / tool, std::filesystem::perms::owner_all);
  }
  ProjectFacts facts = scan_project(dir.path(), (dir / "bin").string());
  EXPECT_EQ(facts.runner, ToolRunner::Venv);
  EXPECT_TRUE(facts.venv_system_site_packages);
  // Tools are listed in the scan's own order. ruff comes from the environment's bin directory and
  // pytest from the search path, which is why only pytest also appears in outside_venv.
  EXPECT_EQ(facts.installed, (Names{"ruff", "pytest"}));
  EXPECT_EQ(facts.outside_venv, Names{"pytest"});
}

}  // namespace
}  // namespace vortan
