// The remote cache client against a real server: nginx on a loopback port,
// storing PUT bodies as files (the quick self-hosted setup the README shows).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cache/remote_cache.h"
#include "testing/nginx_server.h"
#include "testing/temp_dir.h"
#include "util/sha256.h"

namespace vortan {
namespace {

namespace fs = std::filesystem;
using testing::NginxServer;
using testing::TempDir;

BlobDigest digest_of(const std::string& bytes) { return {*sha256_hex(bytes), bytes.size()}; }

#define REQUIRE_NGINX(server)                        \
  do {                                               \
    if ((server).missing()) {                        \
      GTEST_SKIP() << (server).problem();            \
    }                                                \
    ASSERT_EQ((server).problem(), "");               \
  } while (false)

// Blobs and an entry go up below a URL prefix and come back byte for byte;
// an absent entry is a miss.
TEST(RemoteCacheE2e, RoundTripThroughNginx) {
  NginxServer server;
  REQUIRE_NGINX(server);
  TempDir dir;
  auto opened = open_remote_cache(
      {server.url() + "/shared", RemoteCacheSettings::Mode::ReadWrite, "any-token"});
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  RemoteCache& cache = **opened;

  std::string large(5 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) {
    large[i] = static_cast<char>((i * 7919) >> 5);
  }
  dir.write("large.bin", large);
  const std::string key(64, '1');
  auto miss = cache.get_action(key);
  ASSERT_TRUE(miss.has_value()) << miss.error().message;
  EXPECT_FALSE(miss->has_value());

  ASSERT_TRUE(cache.put_blob_file(digest_of(large), dir / "large.bin").has_value());
  ASSERT_TRUE(cache.put_blob_bytes(digest_of(""), "").has_value());
  ActionResult action;
  action.output_files = {{"dist/large.bin", digest_of(large), false}};
  action.stdout_digest = digest_of("");
  ASSERT_TRUE(cache.put_action(key, action).has_value());
  EXPECT_TRUE(fs::exists(server.root() / "shared/cas" / digest_of(large).hash));

  auto hit = cache.get_action(key);
  ASSERT_TRUE(hit.has_value()) << hit.error().message;
  EXPECT_EQ(*hit, action);
  ASSERT_TRUE(cache.get_blob(digest_of(large), dir / "back.bin").has_value());
  EXPECT_EQ(dir.read("back.bin"), large);
  ASSERT_TRUE(cache.get_blob(digest_of(""), dir / "empty").has_value());
  EXPECT_TRUE(fs::exists(dir / "empty"));
}

// A server that goes away between requests: the next request is an error,
// not a hang.
TEST(RemoteCacheE2e, StoppedServerIsAnError) {
  NginxServer server;
  REQUIRE_NGINX(server);
  auto opened = open_remote_cache({server.url(), RemoteCacheSettings::Mode::Read, ""});
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  ASSERT_TRUE((*opened)->get_action(std::string(64, '2')).has_value());
  server.stop();
  auto after = (*opened)->get_action(std::string(64, '2'));
  ASSERT_FALSE(after.has_value());
  EXPECT_NE(after.error().message.find(server.url()), std::string::npos)
      << after.error().message;
}

}  // namespace
}  // namespace vortan
