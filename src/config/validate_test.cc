/*
 * Checks the exact message validate_config returns, so a case settles which of several faults is
 * reported as well as that one is. Hand-written tables cover the dependency graph, outputs,
 * input_env, env and cwd, and a separate test covers NUL bytes. Random graphs are then judged
 * against a plain recursive reference, and very deep and very branching graphs run on a small
 * stack. All of them go through message_of, which makes success and failure comparable as strings.
 */
#include "config/validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

#include "testing/graph_config.h"
#include "testing/small_stack.h"

namespace vortan {
namespace {

using testing::graph_config;

std::string message_of(const Status& status) {
  return status.has_value() ? "ok" : status.error().message;
}

TEST(ValidateConfig, ReportsTheFirstFaultInNameOrder) {
  struct Case {
    const char* name;
    Config config;
    std::string want;
  };
  // In the 'app' case the walk goes app, b, c and meets b still on the path, so b is named
  // although app was examined first. In the 'nope' case a's own names are scanned before its walk
  // could find the cycle a, b, a. In the 'owner' case a's walk skips b's unknown name, which is
  // reported when b is examined, before c's self cycle.
  const Case cases[] = {
      {"no tasks", {}, "ok"},
      {"empty task name", graph_config({{"", {}}, {"a", {}}}),
       "A task has an empty name; give it a name to call it by."},
      {"unknown dependency", graph_config({{"test", {"build"}}}),
       "Task 'test' depends on unknown task 'build'"},
      {"self dependency", graph_config({{"a", {"a"}}}), "Circular dependency detected at task 'a'"},
      {"two-task cycle named by the first examined", graph_config({{"b", {"a"}}, {"a", {"b"}}}),
       "Circular dependency detected at task 'a'"},
      {"leading into a cycle names the cycle's first task reached",
       graph_config({{"app", {"b"}}, {"b", {"c"}}, {"c", {"b"}}}),
       "Circular dependency detected at task 'b'"},
      {"diamond", graph_config({{"d", {"b", "c"}}, {"b", {"a"}}, {"c", {"a"}}, {"a", {}}}), "ok"},
      {"same dependency twice", graph_config({{"a", {"b", "b"}}, {"b", {}}}), "ok"},
      {"own names are checked before the walk", graph_config({{"a", {"b", "nope"}}, {"b", {"a"}}}),
       "Task 'a' depends on unknown task 'nope'"},
      {"an unknown name is reported by its owner",
       graph_config({{"a", {"b"}}, {"b", {"nope"}}, {"c", {"c"}}}),
       "Task 'b' depends on unknown task 'nope'"},
      {"earlier names are fully checked first",
       graph_config({{"b", {"c"}}, {"c", {"b"}}, {"z", {"missing"}}}),
       "Circular dependency detected at task 'b'"},
      {"a fault among unrelated tasks still fails",
       graph_config({{"test", {}}, {"unused", {"ghost"}}}),
       "Task 'unused' depends on unknown task 'ghost'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of(validate_config(c.config)), c.want);
  }
}

// The walk as first conceived: recursive, a new path set per task, nothing
// remembered between walks. The real one must report exactly what this does.
Status reference_check_cycle(const Config& config, const std::string& task,
                             std::set<std::string>& path) {
  // The path holds the tasks from the start of the walk down to here, so meeting one again means a
  // cycle closes at it.
  if (path.contains(task)) {
    return user_error("Circular dependency detected at task '" + task + "'");
  }
  path.insert(task);
  // An unknown name ends the branch without an error; reference_validate reports it on reaching
  // the task that lists it.
  if (auto it = config.tasks.find(task); it != config.tasks.end()) {
    for (const std::string& dependency : it->second.depends_on) {
      TRY(reference_check_cycle(config, dependency, path));
    }
  }
  // Leaving the path lets two branches share a task: in the diamond, a is reached through b and
  // again through c without counting as a cycle.
  path.erase(task);
  return ok();
}

Status reference_validate(const Config& config) {
  for (const auto& [name, task] : config.tasks) {
    // All of a task's own names are checked before its walk starts, the same order as in
    // validate_config; merging the two steps would change which fault comes first.
    for (const std::string& dependency : task.depends_on) {
      if (!config.tasks.contains(dependency)) {
        return user_error("Task '" + name + "' depends on unknown task '" + dependency + "'");
      }
    }
    std::set<std::string> path;
    TRY(reference_check_cycle(config, name, path));
  }
  return ok();
}

// Outputs are written back when a shared result is restored: they stay inside
// the project and out of vortan's own state. `input_env` holds names.
TEST(ValidateConfig, OutputsStayInsideAndInputEnvHoldsNames) {
  struct Case {
    const char* name;
    std::vector<std::string> outputs;
    std::vector<std::string> input_env;
    std::string want;
  };
  // The check refuses any '..' part in the text classify_input returns, so 'a/../b' passes only if
  // that text has none left, while 'out/../../x' must still show one. Likewise './.vortan/cache/x'
  // is caught only once its './' is gone, because just the first part is compared with the state
  // directory.
  const Case cases[] = {
      {"ordinary", {"dist/", "build/**/*.so", "./db.sqlite3", "a/../b"}, {"CI", "_X1"}, "ok"},
      {"absolute",
       {"/etc/passwd"},
       {},
       "Task 'build' declares output '/etc/passwd' "
       "outside the project; outputs must lie inside it."},
      {"climbing out",
       {"out/../../x"},
       {},
       "Task 'build' declares output "
       "'out/../../x' outside the project; outputs must lie "
       "inside it."},
      {"glob climbing out",
       {"../*.whl"},
       {},
       "Task 'build' declares output "
       "'../*.whl' outside the project; outputs must lie "
       "inside it."},
      {"vortan's state",
       {"./.vortan/cache/x"},
       {},
       "Task 'build' declares output "
       "'./.vortan/cache/x' inside .vortan, which "
       "holds vortan's own state."},
      {"not a name",
       {},
       {"MY VAR"},
       "Task 'build' lists 'MY VAR' in input_env, "
       "which is not an environment variable name."},
      {"leading digit",
       {},
       {"1X"},
       "Task 'build' lists '1X' in input_env, which is "
       "not an environment variable name."},
      {"empty name",
       {},
       {""},
       "Task 'build' lists '' in input_env, which is not an "
       "environment variable name."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew per case, so one case's faulty lists cannot leak into the next.
    Config config = graph_config({{"build", {}}});
    config.tasks["build"].outputs = c.outputs;
    config.tasks["build"].input_env = c.input_env;
    EXPECT_EQ(message_of(validate_config(config)), c.want);
  }
}

// `env` names are variable names; `cwd` names a place inside the project.
TEST(ValidateConfig, EnvHoldsNamesAndCwdStaysInside) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string cwd;
    std::string want;
  };
  // cwd is split at '/' as written and whole parts are compared with '..', so '..b' is an ordinary
  // name. The value with a NUL needs its explicit length of 3: built from the literal alone it
  // would end at the NUL and be just 'x', which is accepted.
  const Case cases[] = {
      {"ordinary", {{"DJANGO_SETTINGS_MODULE", "x"}}, "backend/./api", "ok"},
      {"a dotted name inside", {}, "a/..b", "ok"},
      {"not a name",
       {{"A=B", "x"}},
       "",
       "Task 'build' sets 'A=B' in env, which is not an environment variable name."},
      {"a NUL in a value",
       {{"A", std::string("x\0y", 3)}},
       "",
       "Task 'build' sets 'A' in env to a value with a NUL byte; the command would "
       "see only the part before it."},
      {"absolute",
       {},
       "/srv",
       "Task 'build' sets cwd '/srv' outside the project; it "
       "must be a directory inside it."},
      {"climbing out",
       {},
       "a/../../b",
       "Task 'build' sets cwd 'a/../../b' outside "
       "the project; it must be a directory inside it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = graph_config({{"build", {}}});
    config.tasks["build"].env = c.env;
    config.tasks["build"].cwd = c.cwd;
    EXPECT_EQ(message_of(validate_config(config)), c.want);
  }
}

TEST(ValidateConfig, NulBytesInCommandsAndVariablesAreRefused) {
  Config command = graph_config({{"lint", {}}});
  // The length counts 10 bytes before the NUL, the NUL itself and 10 after it; without it the
  // string would stop at 'ruff check' and the test would have nothing to refuse.
  command.tasks["lint"].cmd = std::string("ruff check\0; rm -rf /", 21);
  EXPECT_EQ(message_of(validate_config(command)),
            "Task 'lint' has a NUL byte in its command; the shell would see only "
            "the part before it.");
  Config variable = graph_config({{"lint", {}}});
  // No task names TARGET: a variable's value is checked whether or not it is used.
  variable.vars["TARGET"] = std::string("src\0x", 5);
  EXPECT_EQ(message_of(validate_config(variable)),
            "Variable 'TARGET' holds a NUL byte; a command would see only the part "
            "before it.");
}

TEST(ValidateConfig, AgreesWithTheUnrememberingWalkOnRandomGraphs) {
  // A fixed seed gives the same graphs on every run, so a failing round can be repeated.
  std::mt19937 random(7);
  const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f", "g", "zz"};
  for (int round = 0; round < 3000; ++round) {
    Config config;
    // At most 7 of the 8 names become tasks, so i stays at 6 or below and the modulus names.size()
    // - i - 1 below is at least 1, never zero.
    std::size_t count = 1 + random() % 7;
    for (std::size_t i = 0; i < count; ++i) {
      TaskConfig& task = config.tasks[names[i]];
      std::size_t edges = random() % 4;
      for (std::size_t e = 0; e < edges; ++e) {
        // Mostly forward edges so that many graphs are acyclic; "zz" may be
        // unknown.
        std::size_t target =
            random() % 5 == 0 ? random() % names.size() : i + 1 + random() % (names.size() - i - 1);
        // Nothing prevents repeats, self edges or names beyond count, so duplicates, cycles and
        // unknown tasks all can occur.
        task.depends_on.push_back(names[std::min(target, names.size() - 1)]);
      }
    }
    SCOPED_TRACE(round);
    // Comparing messages rather than mere success also checks that both pick the same fault when a
    // graph has several.
    ASSERT_EQ(message_of(validate_config(config)), message_of(reference_validate(config)));
  }
}

// 50,000 tasks in a chain, ending in a cycle or not, and 40 layers of three
// tasks each depending on all three of the next layer (3^40 paths): a
// recursive or path-counting walk would crash or never finish.
TEST(ValidateConfig, LongChainsAndWideLatticesStayLinear) {
  Config chain;
  const int length = 50000;
  auto name = [](int i) { return "t" + std::to_string(i); };
  for (int i = 0; i < length; ++i) {
    chain.tasks[name(i)].depends_on =
        i + 1 < length ? std::vector{name(i + 1)} : std::vector<std::string>{};
  }
  Config lattice;
  for (int layer = 0; layer < 40; ++layer) {
    for (int k = 0; k < 3; ++k) {
      auto& dependencies =
          lattice.tasks["l" + std::to_string(layer) + "_" + std::to_string(k)].depends_on;
      // The layer test in the condition leaves the last layer without dependencies, so the lattice
      // has 120 tasks and 39 * 9 = 351 edges, and no cycle.
      for (int j = 0; layer + 1 < 40 && j < 3; ++j) {
        dependencies.push_back("l" + std::to_string(layer + 1) + "_" + std::to_string(j));
      }
    }
  }
  std::string chain_result;
  std::string cyclic_result;
  std::string lattice_result;
  testing::run_on_small_stack([&] {
    chain_result = message_of(validate_config(chain));
    lattice_result = message_of(validate_config(lattice));
    // Closes the chain into a ring, so it must come after the acyclic result is taken. t0 sorts
    // first and is examined first; its walk passes all 50,000 tasks before the last edge leads
    // back to it, hence the name in the message.
    chain.tasks[name(length - 1)].depends_on = {name(0)};
    cyclic_result = message_of(validate_config(chain));
  });
  EXPECT_EQ(chain_result, "ok");
  EXPECT_EQ(lattice_result, "ok");
  EXPECT_EQ(cyclic_result, "Circular dependency detected at task 't0'");
}

}  // namespace
}  // namespace vortan
