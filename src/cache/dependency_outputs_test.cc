#include "cache/dependency_outputs.h"

#include <gtest/gtest.h>

namespace vortan {
namespace {

std::shared_ptr<const OutputFiles> files(OutputFiles list) {
  return std::make_shared<const OutputFiles>(std::move(list));
}

const ProducedFile k_db{"db.sqlite3", std::string(64, 'a')};
const ProducedFile k_db_seeded{"db.sqlite3", std::string(64, 'b')};
const ProducedFile k_wheel{"dist/app.whl", std::string(64, 'c')};

// One row a rule: what the dependent's last success saw, the dependencies
// as the run left them, and whether (and why) it must run.
TEST(DependencyVerdict, FollowsWhatTheDependenciesLeft) {
  struct Case {
    const char* name;
    std::optional<std::vector<SeenOutputs>> seen;  // nothing: no record
    std::vector<DependencyState> now;
    std::optional<std::string> want;  // the reason; nothing: need not run
  };
  const std::vector<SeenOutputs> saw_db = {{"initdb", {k_db}}};
  const Case cases[] = {
      {"ran, same outputs", saw_db, {{"initdb", true, false, files({k_db})}}, std::nullopt},
      {"cached, same outputs", saw_db, {{"initdb", false, false, files({k_db})}}, std::nullopt},
      {"ran, re-created database",
       saw_db,
       {{"initdb", true, false, files({k_db_seeded})}},
       "db.sqlite3 (from initdb) changed"},
      // Run alone in between, its dependents not with it.
      {"cached, but changed since",
       saw_db,
       {{"initdb", false, false, files({k_db_seeded})}},
       "db.sqlite3 (from initdb) changed"},
      {"output gone",
       saw_db,
       {{"initdb", true, false, files({})}},
       "db.sqlite3 (from initdb) removed"},
      {"outputs added and changed",
       std::vector<SeenOutputs>{{"build", {k_db}}},
       {{"build", false, false, files({k_db_seeded, k_wheel})}},
       "db.sqlite3 (from build) changed (+1 more)"},
      {"no outputs declared, ran", {{}}, {{"venv", true, false, nullptr}}, "a dependency ran"},
      {"no outputs declared, cached", {{}}, {{"venv", false, false, nullptr}}, std::nullopt},
      // A record from before dependencies were followed by their outputs.
      {"record saw nothing of it, ran",
       {{}},
       {{"initdb", true, false, files({k_db})}},
       "a dependency ran"},
      {"record saw nothing of it, cached",
       {{}},
       {{"initdb", false, false, files({k_db})}},
       std::nullopt},
      {"outputs no longer recorded, ran",
       saw_db,
       {{"initdb", true, false, nullptr}},
       "a dependency ran"},
      {"tolerated failure", saw_db, {{"initdb", false, true, nullptr}}, std::nullopt},
      {"tolerated failure without outputs", {{}}, {{"lint", true, true, nullptr}}, std::nullopt},
      // The dependent runs (or is restored) on its own account.
      {"no record", std::nullopt, {{"initdb", true, false, files({k_db_seeded})}}, std::nullopt},
      {"a changed file is named before one that only ran",
       saw_db,
       {{"venv", true, false, nullptr}, {"initdb", false, false, files({k_db_seeded})}},
       "db.sqlite3 (from initdb) changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DependencyVerdict verdict = dependency_verdict(c.seen ? &*c.seen : nullptr, c.now);
    EXPECT_EQ(verdict.run, c.want.has_value());
    EXPECT_EQ(verdict.reason, c.want);
  }
}

// A record keeps what each dependency left, and for one whose failure was
// tolerated what the record before saw of it.
TEST(DependencyVerdict, RecordKeepsWhatItSawAndWhatAFailureCannotVouchFor) {
  const std::vector<SeenOutputs> before = {{"initdb", {k_db}}, {"lint", {k_wheel}}};
  const std::vector<DependencyState> now = {
      {"initdb", true, false, files({k_db_seeded})},
      {"lint", false, true, nullptr},
      {"venv", true, false, nullptr},
      {"gone", false, true, nullptr},
  };
  const std::vector<SeenOutputs> want = {{"initdb", {k_db_seeded}}, {"lint", {k_wheel}}};
  EXPECT_EQ(seen_outputs(&before, now), want);
  EXPECT_EQ(seen_outputs(nullptr, now), (std::vector<SeenOutputs>{{"initdb", {k_db_seeded}}}));
}

}  // namespace
}  // namespace vortan
