/*
 * Sends small results through the replay format and back, checking that order survives, that the
 * size limit cuts across both streams, and that damaged text is refused.
 */
#include "cache/replay_output.h"

#include <gtest/gtest.h>

namespace vortan {
namespace {

// The chunks in `order` should add up to the lengths of `out` and `err`.
TaskResult result_of(std::string out, std::string err, std::vector<OutputChunk> order) {
  TaskResult result;
  result.captured_stdout = std::move(out);
  result.captured_stderr = std::move(err);
  result.output_order = std::move(order);
  return result;
}

TEST(ReplayOutput, KeepsBothStreamsInTheirOrder) {
  TaskResult result =
      result_of("a\nc\n", "b\n",
                {{OutputStream::Stdout, 2}, {OutputStream::Stderr, 2}, {OutputStream::Stdout, 2}});
  auto back = parse_replay(format_replay(result));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->captured_stdout.text(), "a\nc\n");
  EXPECT_EQ(back->captured_stderr.text(), "b\n");
  EXPECT_EQ(back->output_order, result.output_order);
}

TEST(ReplayOutput, OutputPastTheLimitIsCutWithANote) {
  TaskResult result =
      result_of("0123456789", "abc", {{OutputStream::Stdout, 10}, {OutputStream::Stderr, 3}});
  // Standard output uses up all 4 bytes, so standard error comes back empty. The note counts both
  // streams: 10 + 3 - 4 = 9.
  auto back = parse_replay(format_replay(result, 4));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->captured_stdout.text(), "0123\n[… 9 more bytes of output were not kept]\n");
  EXPECT_TRUE(back->captured_stderr.empty());
}

TEST(ReplayOutput, MalformedFilesAreRefused) {
  // In turn: no header, another version, an unknown stream letter, a count beyond the bytes
  // present, a negative count, and a frame line without its newline.
  for (std::string text :
       {"", "vortan-output 2\n", "vortan-output 1\nx 1\na", "vortan-output 1\no 5\nab",
        "vortan-output 1\no -1\n", "vortan-output 1\no 1"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_replay(text).has_value());
  }
  // A header with no frames is valid and means empty output.
  EXPECT_TRUE(parse_replay("vortan-output 1\n").has_value());
}

}  // namespace
}  // namespace vortan
