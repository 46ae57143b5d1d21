/*
 * Runs audit_trace over one hand-made trace, in which the paths stand for the different rules, and
 * checks the wording of audit_lines. The trace is plain data, so no command runs and nothing has
 * to exist under /p.
 */
#include "cache/audit.h"

#include <gtest/gtest.h>

namespace vortan {
namespace {

using platform::PathUse;
using platform::TraceSummary;

TEST(AuditTrace, CountsOnlyProjectFilesTheConfigurationDoesNotName) {
  TraceSummary trace;
  auto put = [&](const std::string& path, PathUse use) { trace.paths[path] = use; };
  put("/p/src/a.py", {.read = true});                               // selected input
  put("/p/setup.cfg", {.read = true});                              // not selected
  put("/p/tox.ini", {.probed_present = true});                      // only probed
  put("/p/conf/x.toml", {.read = true});                            // selected by a glob
  put("/usr/lib/python3.11/os.py", {.read = true});                 // outside the project
  put("/p/.venv/lib/site.py", {.read = true});                      // the environment
  put("/p/.vortan/cache/t.hash", {.read = true});                   // vortan's state
  put("/p/noise/log.txt", {.read = true, .written = true});         // ignored
  put("/p/build/out.o", {.written = true, .changed_first = true});  // declared output
  put("/p/dist/extra.txt", {.written = true, .changed_first = true});
  // Its read is not reported because the command wrote it first, but the write still is, since
  // dist/ is not declared.
  put("/p/dist/own.txt", {.read = true, .written = true, .changed_first = true});
  put("/p/tmp123", {.written = true, .removed = true, .changed_first = true});  // transient
  // Without changed_first the removal is not transient, so it counts as a write outside the
  // outputs.
  put("/p/stale.txt", {.removed = true});
  put("/p/build/cfg.json", {.read = true});  // reading its own output is no input
  trace.untraceable = {"/p/tools/sreader", "/opt/static-tool"};

  TaskConfig task;
  // The inputs use a directory with a slash and a glob; the output "build" has no slash and still
  // has to cover build/out.o and build/cfg.json.
  task.inputs = {"src/", "conf/*.toml"};
  task.outputs = {"build"};
  auto findings = audit_trace(trace, "/p", task, {"noise/**"});
  ASSERT_TRUE(findings.has_value()) << findings.error().message;
  EXPECT_EQ(findings->unselected_reads, std::vector<std::string>{"setup.cfg"});
  EXPECT_EQ(findings->outside_writes,
            (std::vector<std::string>{"dist/extra.txt", "dist/own.txt", "stale.txt"}));
  // Sorted after the root is stripped: '/' comes before 't', so the absolute path leads.
  EXPECT_EQ(findings->untraceable, (std::vector<std::string>{"/opt/static-tool", "tools/sreader"}));
}

TEST(AuditTrace, AMalformedIgnoreGlobIsAnError) {
  // The trace is empty, so the error comes from compiling the unclosed bracket and not from
  // matching a path.
  EXPECT_FALSE(audit_trace({}, "/p", TaskConfig{}, {"[ab"}).has_value());
}

TEST(AuditLines, OneLinePerKindWithTheCountOfTheRest) {
  struct Case {
    AuditFindings findings;
    std::vector<std::string> lines;
  };
  // Covers no findings, a list of three whose rest counts as two, and two kinds at once, where a
  // single entry gets no count.
  const std::vector<Case> cases = {
      {{}, {}},
      {{.unselected_reads = {"setup.cfg", "a", "b"}},
       {"⚠ lint read setup.cfg, which its inputs do not select (+2 more)"}},
      {{.outside_writes = {"dist/extra.txt"}, .untraceable = {"tools/sreader"}},
       {"⚠ lint wrote dist/extra.txt outside its outputs",
        "⚠ lint ran tools/sreader, which cannot be traced: what it reads is unknown"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(audit_lines("lint", c.findings), c.lines);
  }
}

}  // namespace
}  // namespace vortan
