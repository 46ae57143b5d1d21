#include "cache/remote_entry.h"

#include <gtest/gtest.h>

#include <string>

namespace vortan {
namespace {

const std::string k_hash_a(64, 'a');

TEST(ActionResultJson, FormatReadsBackTheSame) {
  ActionResult empty;
  ActionResult full;
  full.output_files = {{"db.sqlite3", {k_hash_a, 123}, false},
                       {"dist/bin/tool \"x\"", {std::string(64, 'b'), 0}, true}};
  full.output_directories = {{"build/tree", {std::string(64, 'd'), 4242}}};
  full.exit_code = 3;
  full.stdout_digest = BlobDigest{std::string(64, 'e'), 9007199254740993};
  full.stderr_digest = BlobDigest{std::string(64, 'f'), 0};
  for (const ActionResult& result : {empty, full}) {
    std::string json = format_action_result(result);
    SCOPED_TRACE(json);
    EXPECT_EQ(parse_action_result(json), result);
  }
  // The form the common servers validate: 64-bit sizes as strings, defaults
  // left out.
  EXPECT_EQ(format_action_result(empty), "{}");
  EXPECT_NE(format_action_result(full).find(R"("sizeBytes":"9007199254740993")"),
            std::string::npos);
}

TEST(ActionResultJson, AcceptsTheOtherProto3Forms) {
  // Numbers for sizes, defaults left out, fields vortan does not use.
  auto result =
      parse_action_result(R"({"outputFiles":[{"path":"a/b","digest":{"hash":")" + k_hash_a +
                          R"(","sizeBytes":42}},{"path":"c","digest":{"hash":")" + k_hash_a +
                          R"("},"isExecutable":false,"nodeProperties":{}}],
          "outputDirectories":[],"executionMetadata":{"worker":"w"},"exitCode":"0"})");
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->output_files.size(), 2u);
  EXPECT_EQ(result->output_files[0].digest.size_bytes, 42u);
  EXPECT_EQ(result->output_files[1].digest.size_bytes, 0u);
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_FALSE(result->stdout_digest.has_value());
}

TEST(ActionResultJson, RefusesHostileOrMalformedEntries) {
  auto file = [](const std::string& path, const std::string& digest) {
    return R"({"outputFiles":[{"path":)" + path + R"(,"digest":)" + digest + "}]}";
  };
  const std::string good = R"({"hash":")" + k_hash_a + R"(","sizeBytes":"1"})";
  struct Case {
    const char* name;
    std::string json;
  };
  const Case cases[] = {
      {"not JSON", "{"},
      {"not an object", "[]"},
      {"absolute path", file(R"("/etc/passwd")", good)},
      {"climbs out", file(R"("a/../../x")", good)},
      {"dot component", file(R"("./x")", good)},
      {"empty component", file(R"("a//b")", good)},
      {"trailing slash", file(R"("a/")", good)},
      {"empty path", file(R"("")", good)},
      {"NUL in path", file(R"("a\u0000b")", good)},
      {"path not a string", file("7", good)},
      {"upper-case hash", file(R"("x")", R"({"hash":")" + std::string(64, 'A') + R"("})")},
      {"short hash", file(R"("x")", R"({"hash":"abc"})")},
      {"hash not hex", file(R"("x")", R"({"hash":")" + std::string(64, 'g') + R"("})")},
      {"negative size", file(R"("x")", R"({"hash":")" + k_hash_a + R"(","sizeBytes":"-1"})")},
      {"size beyond int64",
       file(R"("x")", R"({"hash":")" + k_hash_a + R"(","sizeBytes":"9223372036854775808"})")},
      {"fractional size", file(R"("x")", R"({"hash":")" + k_hash_a + R"(","sizeBytes":1.5})")},
      {"digest missing", R"({"outputFiles":[{"path":"x"}]})"},
      {"same path twice", R"({"outputFiles":[{"path":"x","digest":)" + good +
                              R"(},{"path":"x","digest":)" + good + "}]}"},
      {"executable not a bool",
       R"({"outputFiles":[{"path":"x","digest":)" + good + R"(,"isExecutable":"yes"}]})"},
      {"outputFiles not an array", R"({"outputFiles":{}})"},
      {"directory climbs out",
       R"({"outputDirectories":[{"path":"../x","treeDigest":)" + good + "}]}"},
      {"directory without its tree", R"({"outputDirectories":[{"path":"x"}]})"},
      {"bad tree digest", R"({"outputDirectories":[{"path":"x","treeDigest":{"hash":"x"}}]})"},
      {"a file and a directory of one path",
       R"({"outputFiles":[{"path":"x","digest":)" + good +
           R"(}],"outputDirectories":[{"path":"x","treeDigest":)" + good + "}]}"},
      {"outputDirectories not an array", R"({"outputDirectories":{}})"},
      {"exit code beyond int32", R"({"exitCode":2147483648})"},
      {"bad stdout digest", R"({"stdoutDigest":{"hash":"x"}})"},
      {"duplicate member", R"({"exitCode":0,"exitCode":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_action_result(c.json).has_value()) << c.json;
  }
}

}  // namespace
}  // namespace vortan
