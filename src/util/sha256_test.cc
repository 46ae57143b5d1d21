#include "util/sha256.h"

#include <gtest/gtest.h>

namespace vortan {
namespace {

// Known answers from FIPS 180-4's examples, plus a message fed in uneven
// pieces that must equal the one-shot digest.
TEST(Sha256, MatchesKnownDigests) {
  struct Case {
    std::string input;
    const char* want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    auto one_shot = sha256_hex(c.input);
    ASSERT_TRUE(one_shot.has_value());
    EXPECT_EQ(*one_shot, c.want);

    auto digest = Sha256::create();
    ASSERT_TRUE(digest.has_value());
    std::string_view rest = c.input;
    for (std::size_t piece = 1; !rest.empty(); piece = piece * 3 + 1) {
      std::size_t take = std::min(piece, rest.size());
      digest->update(rest.substr(0, take));
      rest.remove_prefix(take);
    }
    auto fed = digest->finish_hex();
    ASSERT_TRUE(fed.has_value());
    EXPECT_EQ(*fed, c.want);
  }
}

TEST(Sha256, HexDigestForm) {
  struct Case {
    std::string text;
    bool want;
  };
  const std::string digest(64, 'a');
  const Case cases[] = {
      {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", true},
      {digest.substr(1), false},
      {digest + "0", false},
      {"E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855", false},
      {std::string(63, '0') + "g", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_hex_digest(c.text), c.want);
  }
}

}  // namespace
}  // namespace vortan
