#include "testing/unprivileged_files.h"

#include <sys/fsuid.h>
#include <unistd.h>

#include <system_error>
#include <utility>

namespace vortan::testing {

namespace {

// The conventional "nobody": no file outside the test's tree is its own.
constexpr uid_t k_nobody = 65534;

void give_tree_to(const std::filesystem::path& tree, uid_t uid) {
  ::lchown(tree.c_str(), uid, uid);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(tree, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    ::lchown(it->path().c_str(), uid, uid);
  }
}

}  // namespace

UnprivilegedFiles::UnprivilegedFiles(std::filesystem::path tree) : tree_(std::move(tree)) {
  if (::geteuid() != 0) {
    return;
  }
  // Still root here, so even directories already made unreadable are walked.
  give_tree_to(tree_, k_nobody);
  // The group first: once the user id is not root, the group can no longer
  // be changed. Leaving fsuid 0 drops the thread's file capabilities.
  ::setfsgid(k_nobody);
  ::setfsuid(k_nobody);
  switched_ = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == k_nobody;
}

UnprivilegedFiles::~UnprivilegedFiles() {
  if (::geteuid() != 0) {
    return;
  }
  // Back to fsuid 0, which brings the file capabilities back.
  ::setfsuid(0);
  ::setfsgid(0);
  give_tree_to(tree_, 0);
}

}  // namespace vortan::testing
