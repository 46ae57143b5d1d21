/*
 * Checks the text readers on short literal inputs and then `scan_project` on small temporary
 * trees. The reader tests pin exact results, including the order of the names and the inputs that
 * must give nothing. The scan test ties the readers together: each case lays out files and states
 * the framework, code, tests directory and tool runner they should lead to. Tables of named cases
 * use SCOPED_TRACE, so a failure tells which case it came from.
 */
#include "tools/project_facts.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace vortan {
namespace {

using testing::TempDir;
using Names = std::vector<std::string>;

TEST(ProjectFacts, ReadsDependencyNames) {
  // The expected order is that of the lookups in the reader: project dependencies, optional ones,
  // groups, then poetry's tables. Along the way "Flask>=3" loses its version and case,
  // "python_dotenv" gets a hyphen and "pytest[cov]" loses its extra.
  EXPECT_EQ(pyproject_dependencies(
                "[project]\ndependencies = [\"Flask>=3\", \"python_dotenv ; python_version>'3'\"]\n"
                "[project.optional-dependencies]\ntest = [\"pytest[cov]\"]\n"
                "[dependency-groups]\ndev = [\"ruff\"]\n"
                "[tool.poetry.dependencies]\nFastAPI = \"*\"\n"
                "[tool.poetry.group.lint.dependencies]\nmypy = \"*\"\n"),
            (Names{"flask", "python-dotenv", "pytest", "ruff", "fastapi", "mypy"}));
  // Malformed TOML gives an empty list, not an exception.
  EXPECT_EQ(pyproject_dependencies("not = toml = at all"), Names{});
  // Only two lines name a package. The comment is empty once cut at "#", "-r" and "-e" lines are
  // options, and the bare URL has "://" directly after its leading word.
  EXPECT_EQ(requirement_names("# web\nfastapi==0.110  # pinned\n-r base.txt\n\n"
                              "-e .\nuvicorn[standard]>=0.29\nhttps://x.invalid/a.whl\n"),
            (Names{"fastapi", "uvicorn"}));
  // The "x" of the inline table must not appear, because its line starts with "requires-dist".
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
  // The lists name the weaker framework first, so a pass shows that the fixed priority decides and
  // not the position.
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
  EXPECT_TRUE(mentions_name("install_requires = Flask>=2", "flask"));
  EXPECT_TRUE(mentions_name("install_requires=['flask']", "flask"));
  // Both words contain "flask" but fail at a boundary: the first has "-l" after it, the second a
  // "_" before it.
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
  // In the comparison case the text before the parenthesis is "x == FastAPI", with a space and not
  // a dot before the name, so nothing is bound. The factory case expects no Flask object, since
  // its `app` is indented and local to the function.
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
  // Covers a root that is stripped, a package file that gives its directory's name, and a
  // top-level module.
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
  // The variable is mentioned and a quoted text follows, but `os.environ[` stands between them, so
  // 'X' is not the module.
  EXPECT_EQ(django_settings_module("DJANGO_SETTINGS_MODULE = os.environ['X']\n"), std::nullopt);
  EXPECT_TRUE(django_uses_default_sqlite(
      "DATABASES = {'default': {'ENGINE': 'django.db.backends.sqlite3',\n"
      "'NAME': BASE_DIR / 'db.sqlite3'}}\n"));
  EXPECT_FALSE(django_uses_default_sqlite("'ENGINE': 'django.db.backends.postgresql'\n"));
  // This class name has "ManifestStaticFilesStorage" in it, which is the part the reader looks
  // for.
  const std::string manifest =
      "STORAGES = {'staticfiles': {'BACKEND': "
      "'whitenoise.storage.CompressedManifestStaticFilesStorage'}}\n";
  EXPECT_TRUE(django_needs_collectstatic("STATIC_ROOT = BASE_DIR / 'staticfiles'\n" + manifest));
  // Either half alone is not enough: here the storage has no STATIC_ROOT, and below STATIC_ROOT
  // has no manifest storage.
  EXPECT_FALSE(django_needs_collectstatic(manifest));
  EXPECT_FALSE(django_needs_collectstatic("STATIC_ROOT = BASE_DIR / 'staticfiles'\n"));
  EXPECT_TRUE(has_static_version("[project]\nname = \"x\"\nversion = \"1.0\"\n"));
  EXPECT_FALSE(has_static_version("[project]\nname = \"x\"\ndynamic = [\"version\"]\n"));
  // A version under [tool.poetry] is not a version of [project].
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
  // Several cases hold competing evidence. manage.py outranks the fastapi requirement beside it,
  // and .venv/bin outranks uv.lock. A docs package is expected not to count as code. In the last
  // case venv/ has no bin directory, and the runner comes from the lockfile.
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
    TempDir dir(c.files);
    // The empty search path keeps the tools installed on the machine out of the result.
    ProjectFacts facts = scan_project(dir.path(), "");
    EXPECT_EQ(facts.framework, c.framework);
    EXPECT_EQ(facts.code, c.code);
    EXPECT_EQ(facts.tests, c.tests);
    EXPECT_EQ(facts.runner, c.runner);
  }
}

}  // namespace
}  // namespace vortan
