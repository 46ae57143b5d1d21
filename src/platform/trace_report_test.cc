/*
 * Checks the path normaliser and the report reader on short literal inputs. The reader's tests
 * take flags per path, the matching of program starts with announcements, and damaged lines in
 * turn, so a failure points at one stage of the parsing. Both functions work on strings alone, so
 * no files or child processes are needed.
 */
#include "platform/trace_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vortan::platform {
namespace {

TEST(LexicallyNormal, ResolvesDotsAndEmptyParts) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Two cases meet the root: "/../a" has no part to drop, and "/a/.." drops its only one, which
  // leaves "/".
  for (const Case& c : std::vector<Case>{{"/a/b", "/a/b"},
                                         {"/a//b/./c", "/a/b/c"},
                                         {"/a/b/../c", "/a/c"},
                                         {"/../a", "/a"},
                                         {"/a/b/", "/a/b"},
                                         {"/", "/"},
                                         {"/a/..", "/"}}) {
    EXPECT_EQ(lexically_normal(c.in), c.out) << c.in;
  }
}

TEST(ReadTraceReport, PathKindsAndFirstChange) {
  // The last path is escaped twice, for C++ and for the report: the reader sees two backslashes
  // and then a backslash with "n", and decodes them to one backslash and a real newline.
  TraceSummary summary = read_trace_report(
      "P 10 /bin/sh\n"
      "R 10 /p/src/a.py\n"
      "S 10 /p/src/./a.py\n"
      "M 10 /p/conf/missing.toml\n"
      "L 10 /p/src\n"
      "W 10 /p/out/x.txt\n"
      "R 10 /p/out/x.txt\n"
      "K 10 /p/out\n"
      "D 10 /p/old.txt\n"
      "R 10 /p/we\\\\ird\\nname\n",
      "/bin/sh");
  EXPECT_EQ(summary.damaged_lines, 0U);
  EXPECT_TRUE(summary.untraceable.empty());
  // Comparing the whole struct also shows that no other flag is set. The S line spells the path
  // with "/./" yet lands in the same entry.
  EXPECT_EQ(summary.paths.at("/p/src/a.py"), (PathUse{.read = true, .probed_present = true}));
  EXPECT_TRUE(summary.paths.at("/p/conf/missing.toml").probed_missing);
  EXPECT_TRUE(summary.paths.at("/p/src").listed);
  // Written before it was read: the command read its own output.
  EXPECT_EQ(summary.paths.at("/p/out/x.txt"),
            (PathUse{.read = true, .written = true, .changed_first = true}));
  EXPECT_TRUE(summary.paths.at("/p/out").made_directory);
  EXPECT_TRUE(summary.paths.at("/p/old.txt").removed);
  EXPECT_TRUE(summary.paths.at("/p/we\\ird\nname").read);
}

TEST(ReadTraceReport, ProgramsWithoutTheTracerAreUntraceable) {
  struct Case {
    const char* name;
    const char* report;
    std::vector<std::string> untraceable;
  };
  // The "-" after F fills the path field, since a line without one would count as damaged. In the
  // env case pid 5 has two starts and one announcement, so just the second start is left over.
  const std::vector<Case> cases = {
      {"traced exec", "P 1 /bin/sh\nX 1 /usr/bin/python3\nP 1 /usr/bin/python3.11\n", {}},
      {"exec that failed", "P 1 /bin/sh\nX 1 /nope\nF 1 -\n", {}},
      {"static program", "P 1 /bin/sh\nX 1 /p/tools/sreader\n", {"/p/tools/sreader"}},
      {"forked child's exec", "P 1 /bin/sh\nX 2 /p/static\nR 1 /p/a\n", {"/p/static"}},
      {"tracer never loaded in the shell", "", {"/bin/sh"}},
      {"spawned child announced before the spawn returned",
       "P 1 /bin/sh\nP 3 /usr/bin/cat\nY 3 /usr/bin/cat\n",
       {}},
      {"spawned child that never announced", "P 1 /bin/sh\nY 4 /p/static\n", {"/p/static"}},
      {"second exec of a process untraced",
       "P 1 /bin/sh\nX 5 /usr/bin/env\nP 5 /usr/bin/env\nX 5 /p/static\n",
       {"/p/static"}},
      {"the same program twice is named once",
       "P 1 /bin/sh\nX 6 /p/static\nX 7 /p/static\n",
       {"/p/static"}},
  };
  for (const Case& c : cases) {
    TraceSummary summary = read_trace_report(c.report, "/bin/sh");
    EXPECT_EQ(summary.untraceable, c.untraceable) << c.name;
    EXPECT_EQ(summary.damaged_lines, 0U) << c.name;
  }
}

TEST(ReadTraceReport, DamagedLinesAreCountedAndSkipped) {
  TraceSummary summary = read_trace_report(
      "P 1 /bin/sh\n"
      "R x /p/a\n"       // no pid
      "R 1 relative\n"   // not absolute
      "Q 1 /p/b\n"       // unknown kind
      "R 1 /p/bad\\q\n"  // unknown escape
      "R 1 /p/good\n"
      "R 1 /p/cut",  // cut short
      "/bin/sh");
  // Four bad lines inside the report and the unfinished last one make five. The last is dropped
  // although it would parse, because its path may have lost its end.
  EXPECT_EQ(summary.damaged_lines, 5U);
  EXPECT_TRUE(summary.paths.at("/p/good").read);
  EXPECT_FALSE(summary.paths.contains("/p/cut"));
}

}  // namespace
}  // namespace vortan::platform
