/*
 * Pins down the UTF-8 helpers by exact bytes. One table runs validation, lossy replacement and
 * stepwise decoding over the same texts, and a second test reads a mixed string through one shared
 * position. The last test feeds a text in three pieces and takes the whole-text function as its
 * reference.
 */
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace vortan {
namespace {

TEST(Utf8, ValidationAndLossyDecoding) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
    std::string lossy;  // lossy_utf8 of the text
  };
  // The number of replacements depends on how far a sequence could still become valid: e2 9c is a
  // proper start and gives one U+FFFD, but a0 cannot follow ed, so ed a0 80 gives three. The
  // literal "a\x80" ends before the b, which would otherwise be read as another hex digit of the
  // escape.
  const Case cases[] = {
      {"ascii", "run", true, "run"},
      {"two to four bytes", "\xc3\xa9\xe2\x9c\x94\xf0\x9f\x9a\x80", true,
       "\xc3\xa9\xe2\x9c\x94\xf0\x9f\x9a\x80"},
      {"lone continuation",
       "a\x80"
       "b",
       false, "a\uFFFDb"},
      {"truncated sequence is one replacement", "\xe2\x9c", false, "\uFFFD"},
      {"overlong slash", "\xc0\xaf", false, "\uFFFD\uFFFD"},
      {"surrogate", "\xed\xa0\x80", false, "\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
    EXPECT_EQ(lossy_utf8(c.text), c.lossy);
    // Decoding one code point at a time always moves forward and ends exactly
    // at the end of the text.
    std::size_t pos = 0;
    while (pos < c.text.size()) {
      std::size_t before = pos;
      (void)next_code_point(c.text, pos);
      // This must end the test: a position that stood still would keep the loop running forever.
      ASSERT_GT(pos, before);
    }
    EXPECT_EQ(pos, c.text.size());
  }
}

TEST(Utf8, NextCodePointDecodesEachLength) {
  const std::string text = "a\xc3\xa9\xe2\x9c\x94\xf0\x9f\x9a\x80\xff";
  std::size_t pos = 0;
  EXPECT_EQ(next_code_point(text, pos), U'a');
  EXPECT_EQ(next_code_point(text, pos), U'\u00e9');
  EXPECT_EQ(next_code_point(text, pos), U'\u2714');
  EXPECT_EQ(next_code_point(text, pos), U'\U0001F680');
  EXPECT_EQ(next_code_point(text, pos), U'\uFFFD');
  EXPECT_EQ(pos, text.size());
}

// Cut anywhere, even inside a sequence or an ill-formed run, the streamed
// decoding equals decoding the whole.
TEST(Utf8, LossyStreamMatchesWholeTextAtEveryCut) {
  const std::string text =
      "a\xc3\xa9\xe2\x9c\x94\xf0\x9f\x9a\x80\xff\xe2\x82z\x80\x80\x80\x80\xf0\x9f\xc3\xa9";
  for (std::size_t first = 0; first <= text.size(); ++first) {
    // Starting at `first` makes the middle piece empty once per round, so an empty feed in
    // mid-sequence is covered too.
    for (std::size_t second = first; second <= text.size(); ++second) {
      SCOPED_TRACE("cut at " + std::to_string(first) + " and " + std::to_string(second));
      LossyUtf8Stream stream;
      std::string joined = stream.feed(text.substr(0, first));
      joined += stream.feed(text.substr(first, second - first));
      joined += stream.feed(text.substr(second));
      joined += stream.finish();
      ASSERT_EQ(joined, lossy_utf8(text));
    }
  }
}

}  // namespace
}  // namespace vortan
