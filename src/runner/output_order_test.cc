/*
 * Checks that pieces follow the recorded chunks, and that stdout comes first when those chunks do
 * not fit the bytes.
 */
#include "runner/output_order.h"

#include <gtest/gtest.h>

namespace vortan {
namespace {

using Pieces = std::vector<std::pair<OutputStream, std::string_view>>;
constexpr auto k_out = OutputStream::Stdout;
constexpr auto k_err = OutputStream::Stderr;

TEST(OutputOrder, PiecesFollowTheOrderTheyArrivedIn) {
  std::vector<OutputChunk> order;
  add_chunk(order, k_out, 2);
  add_chunk(order, k_out, 3);  // joins the chunk before
  add_chunk(order, k_err, 0);  // nothing
  add_chunk(order, k_err, 3);
  add_chunk(order, k_out, 2);
  EXPECT_EQ(order, (std::vector<OutputChunk>{{k_out, 5}, {k_err, 3}, {k_out, 2}}));
  // The first chunk covers the five bytes of "o1\no2", so a piece may end in the middle of a line.
  EXPECT_EQ(ordered_pieces("o1\no2\nx", "e1\n", order),
            (Pieces{{k_out, "o1\no2"}, {k_err, "e1\n"}, {k_out, "\nx"}}));
}

TEST(OutputOrder, WithoutAFittingOrderStdoutComesFirst) {
  EXPECT_EQ(ordered_pieces("out", "err", {}), (Pieces{{k_out, "out"}, {k_err, "err"}}));
  // The order accounts for only 2 of the 3 stdout bytes, so all of it is dropped, even the
  // matching stderr chunk.
  EXPECT_EQ(ordered_pieces("out", "err", {{k_err, 3}, {k_out, 2}}),
            (Pieces{{k_out, "out"}, {k_err, "err"}}));
  EXPECT_EQ(ordered_pieces("", "err", {}), (Pieces{{k_err, "err"}}));
}

}  // namespace
}  // namespace vortan
