// Moving a large output to and from a remote cache over loopback: a blob of
// SIZE MiB uploaded to and downloaded from nginx through the remote cache
// client, each transfer in a fresh process so that its peak memory (maximum
// resident set) is its own. The curl program moving the same file is the
// baseline where installed.
//
//   remote_transfer OUT.json [SIZE_MIB=200] [RUNS=3]
//
// Writes {"upload_ns", "download_ns", "curl_upload_ns", "curl_download_ns"}
// (medians) and {"upload_kib", "download_kib", "idle_kib"} (largest peaks;
// idle is a process that loads the client and transfers nothing).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cache/remote_cache.h"
#include "testing/nginx_server.h"
#include "testing/temp_dir.h"
#include "util/sha256.h"

// POSIX leaves this declaration to the program. It is passed to posix_spawnp so that children
// inherit the environment.
extern char** environ;

namespace {

using namespace vortan;

// The result of one child process. ok starts false, so the empty Sample returned when a spawn
// fails counts as a failed transfer.
struct Sample {
  double ns = 0;
  long kib = 0;
  bool ok = false;
};

// Runs args as a child and waits for it. The time runs from before the spawn until the child is
// reaped, so process start-up is included.
Sample spawn_and_wait(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) {
    // posix_spawnp takes non-const pointers but does not write to the strings. The pointers borrow
    // from args, which outlives the call.
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  // The p variant searches PATH for a name without a slash, which is how plain "curl" is found.
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    return {};
  }
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child, whereas getrusage with RUSAGE_CHILDREN would give
  // the largest peak among all children reaped so far.
  wait4(pid, &status, 0, &usage);
  Sample sample;
  sample.ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  // Linux gives ru_maxrss in KiB, so no conversion is needed.
  sample.kib = usage.ru_maxrss;
  sample.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return sample;
}

// The transferring side of the program. argv holds the mode, the URL, the hash, the size in bytes
// and the local file, in that order.
int child(int argc, char** argv) {
  std::string mode = argv[1];
  auto cache = open_remote_cache_with_timeout({argv[2], RemoteCacheSettings::Mode::ReadWrite, ""},
                                              std::chrono::minutes(10));
  if (!cache) {
    std::fprintf(stderr, "%s\n", cache.error().message.c_str());
    return 1;
  }
  // An idle run is started with no arguments after the URL, so it must leave before argv[3] is
  // read.
  if (mode == "idle") {
    return 0;
  }
  BlobDigest digest{argv[3], std::strtoull(argv[4], nullptr, 10)};
  Status done = ok();
  if (mode == "upload") {
    done = (*cache)->put_blob_file(digest, argv[5]);
  } else if (auto got = (*cache)->get_blob(digest, argv[5]); !got) {
    done = got.error();
  }
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().message.c_str());
    return 1;
  }
  (void)argc;
  return 0;
}

// Takes a copy, because it sorts. For an even count it returns the upper middle value: {1, 2, 3,
// 4} gives index 2, so 3. An empty list gives 0, which is what the curl fields show when curl is
// absent.
double median(std::vector<double> values) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool have_curl() { return std::system("command -v curl >/dev/null 2>&1") == 0; }

}  // namespace

int main(int argc, char** argv) {
  // The program starts itself with a mode word as its first argument. This test comes before the
  // server is created, so a child does not start a server of its own.
  if (argc >= 3 && (std::string(argv[1]) == "upload" || std::string(argv[1]) == "download" ||
                    std::string(argv[1]) == "idle")) {
    return child(argc, argv);
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: remote_transfer OUT.json [SIZE_MIB] [RUNS]\n");
    return 2;
  }
  const std::uint64_t size_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  vortan::testing::NginxServer server;
  if (!server.problem().empty()) {
    std::fprintf(stderr, "remote_transfer: %s\n", server.problem().c_str());
    return 1;
  }
  vortan::testing::TempDir dir;
  const std::filesystem::path blob = dir / "blob";
  auto sha = Sha256::create();
  {
    // The stream closes at the end of this block, which flushes the blob to disk before a child
    // reads it.
    std::ofstream out(blob, std::ios::binary);
    std::string piece(1 << 20, '\0');
    // A xorshift generator with a fixed start, so a given size yields the same bytes and hash each
    // time. The state must not be zero, since zero would stay zero forever.
    std::uint64_t state = 88172645463325252ull;
    for (std::uint64_t m = 0; m < size_mib; ++m) {
      for (char& c : piece) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = static_cast<char>(state);
      }
      // Hashing while writing saves a second read of the blob and keeps just 1 MiB of it in
      // memory.
      sha->update(piece);
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
  }
  const std::string hash = *sha->finish_hex();
  // MiB to bytes: 200 << 20 is 209715200.
  const std::string size = std::to_string(size_mib << 20);
  // Resolving the link gives the running binary's absolute path, which works whatever argv[0] or
  // the working directory is.
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const std::string url = server.url() + "/bench";
  const std::string back = (dir / "back").string();
  const bool curl = have_curl();

  std::vector<double> up, down, curl_up, curl_down;
  long up_kib = 0, down_kib = 0;
  for (int run = 0; run < runs; ++run) {
    // Removes the blob stored by the previous run, so each upload starts with it absent from the
    // server.
    std::filesystem::remove(server.root() / "bench/cas" / hash);
    Sample u = spawn_and_wait({self, "upload", url, hash, size, blob.string()});
    std::filesystem::remove(back);
    // Must follow the upload, which stores the blob that is fetched here.
    Sample d = spawn_and_wait({self, "download", url, hash, size, back});
    if (!u.ok || !d.ok) {
      std::fprintf(stderr, "remote_transfer: a transfer failed\n");
      return 1;
    }
    up.push_back(u.ns);
    down.push_back(d.ns);
    // Peaks keep the largest run, while times are collected for a median.
    up_kib = std::max(up_kib, u.kib);
    down_kib = std::max(down_kib, d.kib);
    if (curl) {
      // The prefix gives curl its own name on the server, apart from the blob the client stored.
      const std::string target = url + "/cas/curl-" + hash;
      curl_up.push_back(
          spawn_and_wait({"curl", "-sSf", "-o", "/dev/null", "-T", blob.string(), target}).ns);
      std::filesystem::remove(back);
      curl_down.push_back(spawn_and_wait({"curl", "-sSf", "-o", back, target}).ns);
    }
  }
  Sample idle = spawn_and_wait({self, "idle", url});
  std::ofstream(argv[1]) << "{\"size_mib\": " << size_mib << ", \"upload_ns\": " << median(up)
                         << ", \"download_ns\": " << median(down)
                         << ", \"curl_upload_ns\": " << median(curl_up)
                         << ", \"curl_download_ns\": " << median(curl_down)
                         << ", \"upload_kib\": " << up_kib << ", \"download_kib\": " << down_kib
                         << ", \"idle_kib\": " << idle.kib << "}\n";
  return 0;
}
