/*
 * Pins the exact text that remote cache entries and their signed statements take, and checks which
 * inputs the parsers and the writer turn away. The format tests compare against literal strings as
 * well as parsing back, so a change made alike in formatter and parser still fails. The statement
 * tests all start from statement_entry(): one fixes its full text, the next alters fresh copies
 * one fact at a time and expects a different text. The tests share no mutable state, so their
 * order does not matter.
 */
#include "cache/remote_transfer.h"

#include <gtest/gtest.h>

#include <functional>

namespace vortan {
namespace {

TEST(RemoteMeta, RoundTripsAndRefusesAnythingElse) {
  // The modes are octal here but decimal in the JSON: 0755 is 493 and 0644 is 420. The last 123
  // nanoseconds would be lost if the duration passed through any coarser unit.
  RemoteMeta meta{.duration = std::chrono::nanoseconds(2'000'000'123), .modes = {0755, 0644}};
  std::string json = format_remote_meta(meta);
  EXPECT_EQ(
      json,
      R"({"format":"vortan-remote-meta","version":1,"duration_ns":2000000123,"modes":[493,420]})");
  EXPECT_EQ(parse_remote_meta(json), meta);
  // The defaults must themselves form a document the parser accepts, not one it answers with
  // nullopt.
  EXPECT_EQ(parse_remote_meta(format_remote_meta(RemoteMeta{})), RemoteMeta{});
  // Read as JSON: spacing and the order of the members do not matter.
  EXPECT_EQ(parse_remote_meta(R"({ "modes": [493, 420], "duration_ns": 2000000123, "version": 1,)"
                              R"( "format": "vortan-remote-meta" })"),
            meta);

  // After the first two, each text is a near-valid document with one defect, such as a trailing
  // comma, a quoted number, a missing duration_ns or a mode of 99999 (07777 is 4095). Keep to one
  // defect per text, or a refusal no longer shows which check made it.
  const char* refused[] = {
      "",
      "{}",
      R"({"format":"vortan-remote-meta","version":3,"duration_ns":1,"modes":[]})",
      R"({"format":"vortan-remote-meta","version":0,"duration_ns":1,"modes":[]})",
      R"({"format":"other","version":1,"duration_ns":1,"modes":[]})",
      R"({"format":"vortan-remote-meta","version":1,"duration_ns":1,"modes":[1,]})",
      R"({"format":"vortan-remote-meta","version":1,"duration_ns":1,"modes":[99999]})",
      R"({"format":"vortan-remote-meta","version":1,"duration_ns":-1,"modes":[]})",
      R"({"format":"vortan-remote-meta","version":1,"duration_ns":1,"modes":[]} x)",
      R"({"format":"vortan-remote-meta","version":1,"duration_ns":1,"modes":["420"]})",
      R"({"format":"vortan-remote-meta","version":"1","duration_ns":1,"modes":[]})",
      R"({"format":"vortan-remote-meta","version":1,"modes":[]})",
      R"({"format":"vortan-remote-meta","version":1,"duration_ns":1.5,"modes":[]})",
  };
  for (const char* text : refused) {
    // The expectation below is the same line for each text, so the trace is what tells a failing
    // one apart.
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_remote_meta(text).has_value());
  }
}

// One whole entry as the writer sends it, pinned: readers elsewhere (older
// releases, the cache servers that validate entries) expect exactly this.
TEST(RemoteEntry, FullDocumentIsPinned) {
  // One executable file and one empty blob are included so that the text shows both forms of
  // isExecutable and a size of zero.
  ActionResult entry;
  entry.output_files = {
      {".vortan/remote-meta.json", {std::string(64, 'c'), 80}, false},
      {"dist/app", {std::string(64, 'a'), 12}, true},
      {"dist/data.bin", {std::string(64, 'b'), 0}, false},
  };
  entry.exit_code = 3;
  entry.stdout_digest = BlobDigest{std::string(64, 'd'), 5};
  entry.stderr_digest = BlobDigest{std::string(64, 'e'), 1};
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd'), e(64, 'e');
  // Sizes are JSON strings ("80") while exitCode is a plain number, and isExecutable is left out
  // for a file that is not executable.
  EXPECT_EQ(
      format_action_result(entry),
      R"({"outputFiles":[{"path":".vortan/remote-meta.json","digest":{"hash":")" + c +
          R"(","sizeBytes":"80"}},{"path":"dist/app","digest":{"hash":")" + a +
          R"(","sizeBytes":"12"},"isExecutable":true},{"path":"dist/data.bin","digest":{"hash":")" +
          b + R"(","sizeBytes":"0"}}],"exitCode":3,"stdoutDigest":{"hash":")" + d +
          R"(","sizeBytes":"5"},"stderrDigest":{"hash":")" + e + R"(","sizeBytes":"1"}})");
  EXPECT_EQ(parse_action_result(format_action_result(entry)), entry);
}

// What an entry may name for a task: only what a local listing of its
// outputs could produce.
TEST(RemoteEntry, RestorablePathsAreThoseALocalListingCouldProduce) {
  struct Case {
    std::vector<std::string> outputs;
    const char* path;
    bool allowed;
  };
  const Case cases[] = {
      {{"dist/"}, "dist/app.whl", true},
      {{"dist/"}, "src/app.py", false},
      {{"*"}, ".env", false},
      {{"*"}, ".git/hooks/pre-commit", false},
      {{"*"}, "dist/.hidden/x", false},
      {{"."}, ".vortan/cache/x.hash", false},
      {{".venv/"}, ".venv/lib/site.py", true},
      {{".git/hooks/pre-commit"}, ".git/hooks/pre-commit", true},
      {{"build/.cache/"}, "build/.cache/x", true},
      {{"build/**/*.o"}, "build/.obj/a.o", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(may_restore_path(c.outputs, c.path), c.allowed);
  }
}

TEST(RemoteEntry, WriterRefusesWhatReadersWould) {
  RecordedOutput plain{.path = "dist/a", .size = 1, .mode = 0644, .sha256 = "", .stat = {}};
  RecordedOutput bad = plain;
  // The byte 0xff never occurs in UTF-8, so this path has no faithful form as JSON text.
  bad.path = "dist/\xff";
  EXPECT_EQ(unshareable_reason({plain}, {}), std::nullopt);
  // The file passes by itself on the line above, so the refusal here comes from the second
  // argument alone.
  EXPECT_TRUE(unshareable_reason({plain}, {"dist/link"}).has_value());
  EXPECT_TRUE(unshareable_reason({plain, bad}, {}).has_value());
}

// A signed metadata blob keeps the unsigned form's members first, as older
// readers match them, and adds the signature last.
TEST(RemoteMeta, SignatureTravelsLast) {
  RemoteMeta meta{
      .duration = std::chrono::nanoseconds(5), .modes = {0644}, .signature = "ed25519:c2ln"};
  std::string json = format_remote_meta(meta);
  EXPECT_EQ(json, R"({"format":"vortan-remote-meta","version":1,"duration_ns":5,"modes":[420],)"
                  R"("signature":"ed25519:c2ln"})");
  EXPECT_EQ(parse_remote_meta(json), meta);
  // A signature of the wrong type refuses the whole document; it is not treated as an absent one.
  EXPECT_FALSE(parse_remote_meta(
      R"({"format":"vortan-remote-meta","version":1,"duration_ns":5,"modes":[],"signature":1})"));
}

// Builds the awkward entry the statement tests share: files out of path order, the metadata file
// between them, a space in one path and, in another, a newline followed by text shaped like a
// statement line. The tests rely on the positions: index 0 is "dist/z b" and index 1 the metadata.
ActionResult statement_entry() {
  ActionResult entry;
  entry.exit_code = 3;
  entry.output_files = {
      {"dist/z b", {std::string(64, 'b'), 7}, false},
      {std::string(k_remote_meta_path), {std::string(64, 'm'), 90}, false},
      {"dist/a\nfile 0 0 0644 1 x", {std::string(64, 'a'), 12}, true},
  };
  entry.stdout_digest = BlobDigest{std::string(64, 'c'), 5};
  return entry;
}

// The exact bytes a writer signs, pinned: every reader that checks
// signatures rebuilds them, so they never change within a version.
TEST(SignedStatement, GoldenText) {
  // Modes pair with the files in path order, metadata left out, and not in the entry's order: 0755
  // goes to the "dist/a" path although the entry lists it last, and 0644 to "dist/z b".
  RemoteMeta meta{.duration = std::chrono::nanoseconds(1500), .modes = {0755, 0644}};
  // A file line holds hash, size, octal mode, path length in bytes, then the path. The length
  // shows where a path ends even when it contains a newline: 6 bytes for "dist/a", 1 for the
  // newline and 17 for the rest make 24. An absent stderr is written as "-".
  EXPECT_EQ(signed_statement(std::string(64, 'k'), statement_entry(), meta),
            "vortan-signed-entry 1\n"
            "key " +
                std::string(64, 'k') +
                "\n"
                "exit 3\n"
                "duration_ns 1500\n"
                "stdout " +
                std::string(64, 'c') +
                " 5\n"
                "stderr -\n"
                "files 2\n"
                "file " +
                std::string(64, 'a') +
                " 12 0755 24 dist/a\nfile 0 0 0644 1 x\n"
                "file " +
                std::string(64, 'b') + " 7 0644 8 dist/z b\n");
}

// Any change to what a restore uses changes the statement, so a signature
// never covers an entry it was not made for.
TEST(SignedStatement, EveryRestoredFactIsCovered) {
  const std::string key(64, 'k');
  const RemoteMeta meta{.duration = std::chrono::nanoseconds(1500), .modes = {0755, 0644}};
  const std::string base = signed_statement(key, statement_entry(), meta);
  struct Case {
    const char* name;
    std::function<void(std::string&, ActionResult&, RemoteMeta&)> change;
  };
  // Each case changes one fact, so a field dropped from the statement fails under its own name. A
  // new field that a restore uses needs a case here.
  const Case cases[] = {
      {"key", [](std::string& k, ActionResult&, RemoteMeta&) { k[0] = 'j'; }},
      {"exit code", [](std::string&, ActionResult& e, RemoteMeta&) { e.exit_code = 0; }},
      {"duration", [](std::string&, ActionResult&, RemoteMeta& m) { m.duration *= 2; }},
      {"mode", [](std::string&, ActionResult&, RemoteMeta& m) { m.modes[1] = 0600; }},
      {"path", [](std::string&, ActionResult& e, RemoteMeta&) { e.output_files[0].path += "x"; }},
      {"hash",
       [](std::string&, ActionResult& e, RemoteMeta&) { e.output_files[0].digest.hash[3] = 'c'; }},
      {"size",
       [](std::string&, ActionResult& e, RemoteMeta&) { e.output_files[0].digest.size_bytes++; }},
      {"stdout dropped",
       [](std::string&, ActionResult& e, RemoteMeta&) { e.stdout_digest.reset(); }},
      {"stderr added",
       [](std::string&, ActionResult& e, RemoteMeta&) { e.stderr_digest = e.stdout_digest; }},
      {"a file added",
       [](std::string&, ActionResult& e, RemoteMeta& m) {
         // The new path sorts between the other two, and a mode is added with it to keep one per
         // file: 0755, 0644, 0644.
         e.output_files.push_back({"dist/y", {std::string(64, 'd'), 1}, false});
         m.modes.push_back(0644);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each case: a change carried over from an earlier one would make the texts
    // differ whatever this case does.
    std::string changed_key = key;
    ActionResult entry = statement_entry();
    RemoteMeta changed_meta = meta;
    c.change(changed_key, entry, changed_meta);
    EXPECT_NE(signed_statement(changed_key, entry, changed_meta), base);
  }
  // With trees, each root object is covered too, in the second form.
  ActionResult with_tree = statement_entry();
  // One output directory is enough to turn the header from 1 to 2 and to add a directories section
  // after the files. In its line, 9 is the length of "dist/tree".
  with_tree.output_directories = {{"dist/tree", {std::string(64, 't'), 99}}};
  const std::string tree_base = signed_statement(key, with_tree, meta);
  EXPECT_TRUE(tree_base.starts_with("vortan-signed-entry 2\n")) << tree_base;
  EXPECT_TRUE(
      tree_base.ends_with("directories 1\ndirectory " + std::string(64, 't') + " 99 9 dist/tree\n"))
      << tree_base;
  const std::function<void(RemoteOutputDirectory&)> tree_changes[] = {
      [](RemoteOutputDirectory& d) { d.tree_digest.hash[0] = 'u'; },
      [](RemoteOutputDirectory& d) { d.tree_digest.size_bytes++; },
      [](RemoteOutputDirectory& d) { d.path = "dist/other"; },
  };
  for (const auto& change : tree_changes) {
    ActionResult changed = with_tree;
    change(changed.output_directories[0]);
    EXPECT_NE(signed_statement(key, changed, meta), tree_base);
  }
  EXPECT_NE(tree_base, base);

  // The metadata's own digest is not part of it: the signature lives there.
  ActionResult other_meta = statement_entry();
  // Index 1 is the metadata file. Covering its hash would be circular, as writing the signature
  // into that blob changes the hash.
  other_meta.output_files[1].digest.hash = std::string(64, 'n');
  EXPECT_EQ(signed_statement(key, other_meta, meta), base);
}

}  // namespace
}  // namespace vortan
