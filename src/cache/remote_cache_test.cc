#include "cache/remote_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "testing/loopback_http_server.h"
#include "testing/nginx_server.h"
#include "testing/temp_dir.h"
#include "util/sha256.h"

namespace vortan {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHttpServer;

const std::string k_hash_a(64, 'a');
const std::string k_key(64, 'c');

BlobDigest digest_of(const std::string& bytes) { return {*sha256_hex(bytes), bytes.size()}; }

class RemoteCacheTest : public ::testing::Test {
 protected:
  std::unique_ptr<RemoteCache> open(const std::string& url, const std::string& token = "",
                                    std::chrono::milliseconds timeout = 60s) {
    auto cache = open_remote_cache_with_timeout(
        RemoteCacheSettings{url, RemoteCacheSettings::Mode::ReadWrite, token}, timeout);
    EXPECT_TRUE(cache.has_value()) << cache.error().message;
    return cache.has_value() ? std::move(*cache) : nullptr;
  }

  LoopbackHttpServer server_;
  testing::TempDir dir_;
};

// Blobs from memory and from a file, and an action entry, read back through
// a server below a URL prefix.
TEST_F(RemoteCacheTest, RoundTripBelowAPrefix) {
  ASSERT_NE(server_.port(), 0);
  auto cache = open(server_.url() + "/team/cache/");
  ASSERT_TRUE(cache);
  const std::string small = "hello";
  const std::string large(3 << 20, 'z');
  dir_.write("large.bin", large);
  ASSERT_TRUE(cache->put_blob_bytes(digest_of(small), small).has_value());
  ASSERT_TRUE(cache->put_blob_file(digest_of(large), dir_ / "large.bin").has_value());
  ActionResult action;
  action.output_files = {{"out/large.bin", digest_of(large), true}};
  action.stdout_digest = digest_of(small);
  ASSERT_TRUE(cache->put_action(k_key, action).has_value());
  EXPECT_EQ(server_.stored("/team/cache/cas/" + digest_of(small).hash), small);

  auto got = cache->get_action(k_key);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, action);
  // What streamed in is reported from the one pass that checked it.
  auto restored = cache->get_blob(digest_of(large), dir_ / "restored");
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(*restored, digest_of(large));
  EXPECT_EQ(dir_.read("restored"), large);
  EXPECT_EQ(std::filesystem::status(dir_ / "restored").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Every request went over one kept-alive connection; the entry was asked
  // for as JSON.
  EXPECT_EQ(server_.connections(), 1);
  std::vector<std::string> requests = server_.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_NE(requests[3].find("GET /team/cache/ac/" + k_key + " HTTP/1.1\nHost: "),
            std::string::npos);
  EXPECT_NE(requests[3].find("\nAccept: application/json"), std::string::npos);
  EXPECT_NE(requests[2].find("\nContent-Type: application/json"), std::string::npos);
}

TEST_F(RemoteCacheTest, MissingEntryIsNothingMissingBlobIsAnEntryFault) {
  auto cache = open(server_.url());
  ASSERT_TRUE(cache);
  auto got = cache->get_action(k_key);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_FALSE(got->has_value());
  auto blob = cache->get_blob(digest_of("absent"), dir_ / "out");
  ASSERT_FALSE(blob.has_value());
  EXPECT_NE(blob.error().message.find("no such blob"), std::string::npos) << blob.error().message;
  EXPECT_TRUE(is_entry_fault(blob.error()));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
}

// Every fault ends in an error value and never leaves a destination file;
// those of the blob itself are entry faults, those of the server are not.
TEST_F(RemoteCacheTest, FaultsAreErrorsAndLeaveNoFile) {
  const std::string content = "the real content";
  auto cache = open(server_.url(), "", 500ms);
  ASSERT_TRUE(cache);
  ASSERT_TRUE(cache->put_blob_bytes(digest_of(content), content).has_value());
  ActionResult action;
  action.stdout_digest = digest_of(content);
  ASSERT_TRUE(cache->put_action(k_key, action).has_value());
  struct Case {
    const char* name;
    LoopbackHttpServer::Mode mode;
    BlobDigest digest;
    const char* want;
    bool entry_fault;
  };
  const Case cases[] = {
      {"server error", LoopbackHttpServer::Mode::Fail, digest_of(content), "HTTP 500", false},
      {"tampered blob", LoopbackHttpServer::Mode::Tamper, digest_of(content), "does not match",
       true},
      {"blob longer than its digest says",
       LoopbackHttpServer::Mode::Store,
       {digest_of(content).hash, 4},
       "longer",
       true},
      {"blob shorter than its digest says",
       LoopbackHttpServer::Mode::Store,
       {digest_of(content).hash, 400},
       "instead of 400",
       true},
      {"no answer", LoopbackHttpServer::Mode::Hang, digest_of(content), "too slow", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_mode(c.mode);
    auto blob = cache->get_blob(c.digest, dir_ / "out");
    ASSERT_FALSE(blob.has_value());
    EXPECT_NE(blob.error().message.find(c.want), std::string::npos) << blob.error().message;
    EXPECT_EQ(is_entry_fault(blob.error()), c.entry_fault);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
    // The same through requests made side by side.
    Status both = cache->get_blobs({{c.digest, dir_ / "one"}, {c.digest, dir_ / "two"}});
    ASSERT_FALSE(both.has_value());
    EXPECT_NE(both.error().message.find(c.want), std::string::npos) << both.error().message;
    EXPECT_EQ(is_entry_fault(both.error()), c.entry_fault);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "one"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "two"));
  }
  server_.set_mode(LoopbackHttpServer::Mode::Fail);
  auto entry = cache->get_action(k_key);
  ASSERT_FALSE(entry.has_value());
  EXPECT_NE(entry.error().message.find("HTTP 500"), std::string::npos);
  EXPECT_FALSE(cache->put_action(k_key, action).has_value());
}

// Many files go up and come back several at a time, each checked against
// its name, over a bounded number of connections kept for the next batch.
TEST_F(RemoteCacheTest, BlobsTravelSideBySide) {
  auto cache = open(server_.url());
  ASSERT_TRUE(cache);
  std::vector<BlobUpload> uploads;
  std::vector<BlobFetch> fetches;
  for (int i = 0; i < 40; ++i) {
    std::string content =
        "blob " + std::to_string(i) + std::string(static_cast<std::size_t>(i) * 1000, 'x');
    dir_.write("up/" + std::to_string(i), content);
    uploads.push_back({digest_of(content), dir_ / "up" / std::to_string(i)});
    fetches.push_back({digest_of(content), dir_ / ("down-" + std::to_string(i))});
  }
  Status sent = cache->put_blob_files(uploads);
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  Status fetched = cache->get_blobs(fetches);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(dir_.read("down-" + std::to_string(i)), dir_.read("up/" + std::to_string(i)));
  }
  for (BlobFetch& fetch : fetches) {
    fetch.destination += ".again";
  }
  ASSERT_TRUE(cache->get_blobs(fetches).has_value());
  // 120 requests, at most 8 at a time: connections are reused, within a
  // batch and between batches (a few more may open while others are busy).
  EXPECT_LE(server_.connections(), 24);

  // A file that is not what its digest says is an error, as one at a time.
  uploads[3].digest = digest_of("something else");
  Status wrong = cache->put_blob_files(uploads);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().message.find("changed while it was uploaded"), std::string::npos)
      << wrong.error().message;
}

TEST_F(RemoteCacheTest, MalformedEntryIsAnError) {
  auto cache = open(server_.url());
  ASSERT_TRUE(cache);
  server_.store("/ac/" + k_key,
                R"({"outputFiles":[{"path":"../x","digest":{"hash":")" + k_hash_a + R"("}}]})");
  auto got = cache->get_action(k_key);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message.find("Malformed action entry"), std::string::npos);
  EXPECT_TRUE(is_entry_fault(got.error()));
}

TEST_F(RemoteCacheTest, RefusedConnectionFailsAtOnce) {
  int port = testing::free_loopback_port();
  ASSERT_NE(port, 0);
  auto cache = open("http://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(cache);
  auto start = std::chrono::steady_clock::now();
  auto got = cache->get_action(k_key);
  ASSERT_FALSE(got.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << got.error().message;
}

// The token and the URL's password reach the server but no error text.
TEST_F(RemoteCacheTest, CredentialsNeverInErrors) {
  const std::string token = "tok-7f3a9";
  auto with_token = open("http://ci:pa%40ss@127.0.0.1:" + std::to_string(server_.port()), token);
  auto with_password = open("http://ci:pa%40ss@127.0.0.1:" + std::to_string(server_.port()));
  ASSERT_TRUE(with_token && with_password);
  server_.set_mode(LoopbackHttpServer::Mode::Fail);
  auto failed = with_token->get_action(k_key);
  ASSERT_FALSE(failed.has_value());
  ASSERT_FALSE(with_password->get_blob(digest_of("x"), dir_ / "x").has_value());
  std::vector<std::string> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].find("Authorization: Bearer " + token), std::string::npos);
  // "ci:pa@ss" in base64.
  EXPECT_NE(requests[1].find("Authorization: Basic Y2k6cGFAc3M="), std::string::npos);

  int refused = testing::free_loopback_port();
  auto unreachable = open("http://ci:pa%40ss@127.0.0.1:" + std::to_string(refused), token);
  ASSERT_TRUE(unreachable);
  auto bad_url = open_remote_cache({"ftp://ci:pa%40ss@host/", RemoteCacheSettings::Mode::Read, ""});
  ASSERT_FALSE(bad_url.has_value());
  for (const std::string& text :
       {failed.error().message, with_password->get_action(k_key).error().message,
        unreachable->get_action(k_key).error().message, bad_url.error().message}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(text.find(token), std::string::npos);
    EXPECT_EQ(text.find("pa%40ss"), std::string::npos);
    EXPECT_EQ(text.find("pa@ss"), std::string::npos);
    EXPECT_EQ(text.find("ci:"), std::string::npos);
    EXPECT_NE(text.find("://***@"), std::string::npos);
  }
}

TEST_F(RemoteCacheTest, UploadOfAFileThatIsNotItsDigestIsAnError) {
  auto cache = open(server_.url());
  ASSERT_TRUE(cache);
  dir_.write("changed", "new content");
  Status put = cache->put_blob_file(digest_of("old content"), dir_ / "changed");
  ASSERT_FALSE(put.has_value());
  EXPECT_NE(put.error().message.find("changed while it was uploaded"), std::string::npos);
  EXPECT_FALSE(cache->put_blob_file(digest_of("x"), dir_ / "absent").has_value());
}

TEST_F(RemoteCacheTest, ExistingDestinationIsLeftAlone) {
  auto cache = open(server_.url());
  ASSERT_TRUE(cache);
  ASSERT_TRUE(cache->put_blob_bytes(digest_of("remote"), "remote").has_value());
  dir_.write("mine", "local");
  EXPECT_FALSE(cache->get_blob(digest_of("remote"), dir_ / "mine").has_value());
  EXPECT_EQ(dir_.read("mine"), "local");
}

}  // namespace
}  // namespace vortan
