#include <gtest/gtest.h>

#include <filesystem>

#include "fuzz/targets.h"
#include "testing/temp_dir.h"

namespace vortan::fuzz {
namespace {

// Every checked-in seed (and every input a fuzzer once found) keeps its
// property; a violation aborts the test binary with the property's text.
TEST(FuzzCorpus, SeedsKeepTheirProperties) {
  const std::filesystem::path root = std::filesystem::path(VORTAN_SOURCE_DIR) / "fuzz" / "corpus";
  for (const auto& target : all_targets()) {
    std::filesystem::path dir = root / target.name;
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    int seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      SCOPED_TRACE(entry.path().string());
      std::string bytes = testing::read_file(entry.path());
      target.run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      ++seeds;
    }
    EXPECT_GT(seeds, 0) << "no seeds for " << target.name;
  }
}

}  // namespace
}  // namespace vortan::fuzz
