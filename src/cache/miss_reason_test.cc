/*
 * Tests the choice of a miss reason and the comparisons that feed it. The first test builds a
 * chain of facts, each made from an earlier one by clearing what won there, and checks the text
 * `miss_reason` gives for each. The other two run small before and after snapshots through
 * `compare_files` and through the variable digests, including their text form and damaged text.
 */
#include "cache/miss_reason.h"

#include <gtest/gtest.h>

namespace vortan {
namespace {

// The starting point with no reason to run: a record exists and nothing differs, so `miss_reason`
// returns nothing for it as it stands.
MissFacts recorded() {
  MissFacts facts;
  facts.has_record = true;
  return facts;
}

// One row a reason, each with the reasons below it in precedence present as
// well, so that the table also shows which reason wins.
TEST(MissReason, NamesTheFirstReasonThatApplies) {
  struct Case {
    const char* name;
    MissFacts facts;
    std::optional<std::string> want;
  };
  // Holds a reason at many levels at once, so a wrong order in `miss_reason` would show up as a
  // different text.
  MissFacts everything = recorded();
  everything.command_changed = true;
  everything.env_changed = {"DATABASE_URL", "SECRET"};
  everything.outputs_declared_changed = true;
  everything.changed = {"src/app.py"};
  everything.added = {"src/new.py"};
  everything.removed = {"src/old.py"};
  everything.inputs_changed = true;
  everything.output_missing = "db.sqlite3";
  everything.output_changed = "dist/a";
  everything.dependency = "db.sqlite3 (from initdb) changed";
  // Takes the facts by value and returns the altered copy, so the set it starts from stays usable
  // for other cases.
  auto without = [](MissFacts facts, auto clear) {
    clear(facts);
    return facts;
  };
  MissFacts forced = everything;
  forced.forced = true;
  forced.extra_args = true;
  MissFacts args = everything;
  args.extra_args = true;
  args.no_inputs = true;
  MissFacts daemon = everything;
  daemon.daemon = true;
  daemon.no_inputs = true;
  // No record and a failed run are set as well, to show that undeclared inputs win over both.
  MissFacts no_inputs = everything;
  no_inputs.no_inputs = true;
  no_inputs.has_record = false;
  no_inputs.last_failure = "exit code 3";
  MissFacts no_record = everything;
  no_record.has_record = false;
  // Built from the case without a record, so it shows that the failed run is named before the
  // missing record.
  MissFacts failed = no_record;
  failed.last_failure = "exit code 3";
  MissFacts env = without(everything, [](MissFacts& f) { f.command_changed = false; });
  // A single name has to come out without a "(+N more)" suffix, unlike the two names in `env`.
  MissFacts one_env = without(env, [](MissFacts& f) { f.env_changed = {"DATABASE_URL"}; });
  MissFacts outputs = without(env, [](MissFacts& f) { f.env_changed.clear(); });
  // One file is left in each of the three lists, so the text names the changed one and counts 3 -
  // 1 = 2 more.
  MissFacts files = without(outputs, [](MissFacts& f) { f.outputs_declared_changed = false; });
  // With `changed` empty, two files remain: the added one is named and the removed one counted.
  MissFacts added = without(files, [](MissFacts& f) { f.changed.clear(); });
  MissFacts removed = without(added, [](MissFacts& f) { f.added.clear(); });
  // No file is left to name, which leaves the general "inputs changed".
  MissFacts content = without(removed, [](MissFacts& f) { f.removed.clear(); });
  MissFacts missing = without(content, [](MissFacts& f) { f.inputs_changed = false; });
  MissFacts altered = without(missing, [](MissFacts& f) { f.output_missing.reset(); });
  MissFacts dependency = without(altered, [](MissFacts& f) { f.output_changed.reset(); });
  const Case cases[] = {
      {"forced", forced, "forced"},
      {"arguments", args, "arguments after --"},
      {"no inputs", no_inputs, "no inputs declared"},
      {"last run failed", failed, "last run failed (exit code 3)"},
      {"a daemon", daemon, "a daemon always runs"},
      {"no record", no_record, "no record yet"},
      {"command", everything, "command changed"},
      {"variables", env, "DATABASE_URL changed (+1 more)"},
      {"one variable", one_env, "DATABASE_URL changed"},
      {"declared outputs", outputs, "outputs changed"},
      {"files", files, "src/app.py changed (+2 more)"},
      {"added", added, "src/new.py added (+1 more)"},
      {"removed", removed, "src/old.py removed"},
      {"content", content, "inputs changed"},
      {"output missing", missing, "output db.sqlite3 missing"},
      {"output altered", altered, "output dist/a changed"},
      {"dependency", dependency, "db.sqlite3 (from initdb) changed"},
      {"nothing", recorded(), std::nullopt},
  };
  // The trace prints the row's name on a failure, since the expectation is the same line for each
  // row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(miss_reason(c.facts), c.want);
  }
}

TEST(MissReason, ComparesFileListsByPathAndDigest) {
  // The lists are deliberately out of path order, so the merge works only after sorting.
  // `unknown.py` has no digest on the old side and must not be reported, though the new side has
  // one.
  FileChanges changes = compare_files(
      {{"b.py", "1"}, {"a.py", "1"}, {"gone.py", "1"}, {"unknown.py", ""}, {"same.py", "2"}},
      {{"a.py", "2"}, {"b.py", "1"}, {"new.py", "3"}, {"unknown.py", "4"}, {"same.py", "2"}});
  EXPECT_EQ(changes.changed, std::vector<std::string>{"a.py"});
  EXPECT_EQ(changes.added, std::vector<std::string>{"new.py"});
  EXPECT_EQ(changes.removed, std::vector<std::string>{"gone.py"});
}

// Which variable changed is told by digests alone; no value is kept.
TEST(MissReason, VariableDigestsNameChangesWithoutValues) {
  // `A` stays the same, `DATABASE_URL` gets another value, `GONE` exists before alone and `NEW`
  // after alone. `UNSET` goes from not set to set but empty, which has to count as a change.
  VariableDigests before = variable_digests(
      {{"A", "same"}, {"DATABASE_URL", "postgres://one"}, {"GONE", "x"}, {"UNSET", std::nullopt}});
  std::string text = format_variable_digests(before);
  EXPECT_EQ(text.find("postgres"), std::string::npos);
  auto read = parse_variable_digests(text);
  ASSERT_TRUE(read.has_value()) << text;
  EXPECT_EQ(*read, before);
  VariableDigests now = variable_digests(
      {{"A", "same"}, {"DATABASE_URL", "postgres://two"}, {"NEW", ""}, {"UNSET", ""}});
  EXPECT_EQ(changed_variables(*read, now),
            (std::vector<std::string>{"DATABASE_URL", "GONE", "NEW", "UNSET"}));
  // The header is right but the entry line is cut off before its newline; the next text fails on
  // the header itself.
  EXPECT_FALSE(parse_variable_digests("vortan-env 1\nno-newline").has_value());
  EXPECT_FALSE(parse_variable_digests("other\n").has_value());
}

}  // namespace
}  // namespace vortan
