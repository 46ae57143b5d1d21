/*
 * Generates one key, then feeds variants of its line to the public-key command, checking accepted
 * ones against the public key derived directly and refused ones for a user error with no output.
 */
#include "tools/cache_keys.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testing/string_console.h"
#include "util/ed25519.h"

namespace vortan {
namespace {

TEST(CacheKeys, KeygenPrintsAKeyThatPubkeyReads) {
  testing::StringConsole made;
  ASSERT_TRUE(cache_keygen(made));
  const std::string line = made.out_text();
  auto key = Ed25519SecretKey::parse(line);
  ASSERT_TRUE(key) << line;
  const std::string public_line = format_ed25519_public_key(*key->public_key()) + "\n";
  const std::string bare = line.substr(0, line.size() - 1);

  struct Case {
    const char* name;
    std::string input;
    bool accepted;
  };
  // Reading stops at the first line break, so a key on the second line leaves empty text to parse;
  // 10000 bytes pass the 4096 limit and are refused unparsed.
  const Case cases[] = {
      {"as keygen printed it", line, true},
      {"without the line break", bare, true},
      {"with spaces and a carriage return", "  " + bare + " \r\n", true},
      {"the first of several lines", line + "more\n", true},
      {"the key on the second line", "\n" + line, false},
      {"empty", "", false},
      {"another prefix", "ssh-" + line, false},
      {"a long input", std::string(10000, 'A'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StringConsole console;
    std::istringstream input(c.input);
    Status status = cache_pubkey(console, input);
    EXPECT_EQ(status.has_value(), c.accepted);
    EXPECT_EQ(console.out_text(), c.accepted ? public_line : "");
    if (!status) {
      EXPECT_EQ(status.error().kind, ErrorKind::User);
      // Offset 10 lies past the 8-character "ed25519:" prefix, so these 20 characters are secret
      // base64 text.
      EXPECT_EQ(status.error().message.find(bare.substr(10, 20)), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vortan
