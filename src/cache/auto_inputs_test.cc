/*
 * Follows an input list from a trace through its stored text and the manifest to the comparison of
 * two states. The last test alone uses real files, in a temporary directory; the others work on
 * values built by hand, with digests made of one repeated letter.
 */
#include "cache/auto_inputs.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace vortan {
namespace {

using platform::PathUse;
using Kind = AutoInput::Kind;

TEST(AutoInputsOf, KeepsWhatTheRunLookedAtInTheProjectAndNothingItMade) {
  platform::TraceSummary trace;
  trace.paths = {
      {"/p/conf/a.txt", {.read = true, .probed_present = true}},
      {"/p/src", {.listed = true}},
      {"/p/setup.cfg", {.probed_present = true}},
      {"/p/local.cfg", {.probed_missing = true}},
      {"/p/out/x", {.read = true, .written = true, .changed_first = true}},
      {"/p/build/y", {.read = true}},  // a declared output
      {"/p/.venv/lib/site.py", {.read = true}},
      {"/p/.vortan/cache/t", {.read = true}},
      {"/p/noise.log", {.read = true}},
      {"/usr/lib/os.py", {.read = true}},
  };
  TaskConfig task;
  task.outputs = {"build/"};
  task.audit_ignore = {"*.log"};
  auto inputs = auto_inputs_of(trace, "/p", task);
  ASSERT_TRUE(inputs.has_value());
  // setup.cfg was only probed, yet it comes back as Read because a file that was found is keyed on
  // its content. The order follows the paths, not the order they were put in above.
  EXPECT_EQ(*inputs, (std::vector<AutoInput>{{Kind::Read, "conf/a.txt"},
                                             {Kind::Missing, "local.cfg"},
                                             {Kind::Read, "setup.cfg"},
                                             {Kind::Listed, "src"}}));
}

TEST(AutoInputs, TheStoredFormReadsBackAndDamageIsRefused) {
  // The paths hold what could break the line format: a space, which also separates the fields, and
  // a backslash and a newline, which need escaping.
  const std::vector<AutoInput> inputs = {
      {Kind::Read, "conf/a b.txt", std::string(64, 'a')},
      {Kind::Listed, "src", std::string(64, 'b')},
      {Kind::Present, "odd\\name\nhere"},
      {Kind::Missing, "local.cfg"},
  };
  EXPECT_EQ(parse_auto_inputs(format_auto_inputs(inputs)), inputs);
  // In turn: no final newline, an unknown kind, a digest that is neither "-" nor hex, an empty
  // path, an unknown escape, and no space after the digest.
  for (const char* damaged : {"R - a", "Q - a\n", "R xyz a\n", "R - \n", "R - a\\q\n", "R -\n"}) {
    EXPECT_FALSE(parse_auto_inputs(damaged).has_value()) << damaged;
  }
}

TEST(AutoManifest, ListsSetsNewestFirstOnceEachAndReadsBack) {
  const std::string a(64, 'a');
  std::vector<std::vector<AutoInput>> sets;
  // The digest is dropped and Present becomes Missing on the way in, which lets the third call
  // recognise this set.
  sets = manifest_with(sets, {{Kind::Read, "x", a}, {Kind::Present, "p"}});
  sets = manifest_with(sets, {{Kind::Read, "y", a}});
  // The same set again (other digests, a probe that now finds nothing)
  // moves to the front instead of adding one.
  sets = manifest_with(sets, {{Kind::Read, "x"}, {Kind::Missing, "p"}});
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0], (std::vector<AutoInput>{{Kind::Read, "x"}, {Kind::Missing, "p"}}));
  EXPECT_EQ(parse_auto_manifest(format_auto_manifest(sets)), sets);
  EXPECT_EQ(parse_auto_manifest(""), std::vector<std::vector<AutoInput>>{});
  // A bare end mark is one empty set, unlike the empty text above, which holds no sets.
  EXPECT_EQ(parse_auto_manifest("=\n"), (std::vector<std::vector<AutoInput>>{{}}));
  EXPECT_FALSE(parse_auto_manifest("R - x\n").has_value());  // no end of set
  // Twenty new sets push out the older ones, leaving f19 down to f12.
  for (int i = 0; i < 20; ++i) {
    sets = manifest_with(sets, {{Kind::Read, "f" + std::to_string(i)}});
  }
  EXPECT_EQ(sets.size(), k_manifest_sets);
  EXPECT_EQ(sets[0][0].path, "f19");
}

TEST(AutoInputChange, NamesTheFirstDifference) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  struct Case {
    const char* name;
    std::vector<AutoInput> recorded;
    std::vector<AutoInput> now;
    std::optional<std::string> reason;
  };
  // A removed file stays Read and loses its digest, while a probed path changes its kind. The last
  // case differs only in its second entry, so equal entries must be skipped.
  const std::vector<Case> cases = {
      {"unchanged", {{Kind::Read, "x", a}}, {{Kind::Read, "x", a}}, std::nullopt},
      {"changed", {{Kind::Read, "x", a}}, {{Kind::Read, "x", b}}, "x changed"},
      {"removed", {{Kind::Read, "x", a}}, {{Kind::Read, "x"}}, "x was removed"},
      {"appeared", {{Kind::Missing, "y"}}, {{Kind::Present, "y"}}, "y appeared"},
      {"probed file gone", {{Kind::Present, "y"}}, {{Kind::Missing, "y"}}, "y was removed"},
      {"listing", {{Kind::Listed, "d", a}}, {{Kind::Listed, "d", b}}, "d/ changed"},
      {"first of two",
       {{Kind::Read, "a", a}, {Kind::Read, "b", a}},
       {{Kind::Read, "a", a}, {Kind::Read, "b", b}},
       "b changed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(auto_input_change(c.recorded, c.now), c.reason) << c.name;
  }
}

TEST(LookAgain, DigestsFilesAndListingsAndChecksProbes) {
  testing::TempDir dir({{"a.txt", "a"}, {"d/one", "1"}});
  // The last two entries are the wrong way round on disk, so look_again has to flip both kinds.
  std::vector<AutoInput> inputs = {{Kind::Read, "a.txt"},
                                   {Kind::Read, "gone.txt"},
                                   {Kind::Listed, "d"},
                                   {Kind::Missing, "a.txt"},
                                   {Kind::Present, "nowhere"}};
  std::vector<AutoInput> first = look_again(dir.path(), inputs);
  EXPECT_EQ(first[0].digest.size(), 64u);
  EXPECT_TRUE(first[1].digest.empty());
  EXPECT_EQ(first[2].digest.size(), 64u);
  EXPECT_EQ(first[3].kind, Kind::Present);
  EXPECT_EQ(first[4].kind, Kind::Missing);
  // A new name changes the listing digest of d. The two entries before it stay equal, gone.txt
  // with an empty digest both times, so d is the first difference.
  dir.write("d/two", "2");
  EXPECT_EQ(auto_input_change(first, look_again(dir.path(), first)), "d/ changed");
}

}  // namespace
}  // namespace vortan
