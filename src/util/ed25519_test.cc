#include "util/ed25519.h"

#include <gtest/gtest.h>

namespace vortan {
namespace {

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string line_of(std::string_view hex) {
  return std::string(k_ed25519_prefix) + base64_encode(from_hex(hex));
}

// RFC 8032, section 7.1, test 1 (the empty message).
constexpr std::string_view k_seed =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view k_public =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view k_signature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
    "1cf9b46bd25bf5f0595bbe24655141438e7a100b";

TEST(Ed25519, MatchesTheStandardsTestVector) {
  auto key = Ed25519SecretKey::parse(line_of(k_seed) + "\n");
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(key->line(), line_of(k_seed));
  auto public_key = key->public_key();
  ASSERT_TRUE(public_key);
  EXPECT_EQ(format_ed25519_public_key(*public_key), line_of(k_public));
  auto signature = key->sign("");
  ASSERT_TRUE(signature);
  EXPECT_EQ(*signature, line_of(k_signature));
  EXPECT_TRUE(ed25519_verify(*public_key, "", *signature));
  EXPECT_FALSE(ed25519_verify(*public_key, "x", *signature));
}

TEST(Ed25519, GeneratedKeysSignAndOnlyTheirPublicKeyAccepts) {
  auto first = Ed25519SecretKey::generate();
  auto second = Ed25519SecretKey::generate();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->line(), second->line());
  auto signature = first->sign("statement");
  ASSERT_TRUE(signature);
  EXPECT_TRUE(ed25519_verify(*first->public_key(), "statement", *signature));
  EXPECT_FALSE(ed25519_verify(*second->public_key(), "statement", *signature));
  // A flipped bit anywhere in the signature is no signature.
  std::string raw = *base64_decode(signature->substr(k_ed25519_prefix.size()));
  raw[40] = static_cast<char>(raw[40] ^ 1);
  EXPECT_FALSE(ed25519_verify(*first->public_key(), "statement",
                              std::string(k_ed25519_prefix) + base64_encode(raw)));
}

TEST(Ed25519, RefusesMalformedLinesWithoutRepeatingThem) {
  const std::string good = line_of(k_seed);
  for (const std::string& bad : {
           std::string(""),
           good.substr(k_ed25519_prefix.size()),               // no prefix
           "ED25519:" + good.substr(k_ed25519_prefix.size()),  // another prefix
           good.substr(0, good.size() - 4),                    // too short
           good + "AAAA",                                      // too long
           good.substr(0, good.size() - 2) + "B=",             // stray bits in the padding
           good.substr(0, 20) + "*" + good.substr(21),         // outside the alphabet
       }) {
    auto key = Ed25519SecretKey::parse(bad);
    ASSERT_FALSE(key) << bad;
    EXPECT_EQ(key.error().kind, ErrorKind::User);
    EXPECT_EQ(key.error().message.find(good.substr(10, 20)), std::string::npos);
    EXPECT_FALSE(parse_ed25519_public_key(bad)) << bad;
  }
  EXPECT_FALSE(ed25519_verify(*parse_ed25519_public_key(line_of(k_public)), "", "ed25519:AAAA"));
}

}  // namespace
}  // namespace vortan
