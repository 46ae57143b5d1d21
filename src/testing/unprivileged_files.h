#pragma once

#include <filesystem>

namespace vortan::testing {

// While it lives, the calling thread opens, reads and searches files as an
// unprivileged user who owns `tree`, so permission bits bind it as they bind
// any user: a mode-0 file is unreadable, a mode-0 directory cannot be listed.
// For tests that run as root, which file permissions do not otherwise stop.
// Only the calling thread is affected (its file-system ids change, and with
// them root's override of file permissions), so the code under test must
// touch the files on that thread. Without root it does nothing: the ordinary
// user is already bound by the bits. Construct it after setting the modes;
// the destructor gives `tree` back to root.
class UnprivilegedFiles {
 public:
  explicit UnprivilegedFiles(std::filesystem::path tree);
  ~UnprivilegedFiles();
  UnprivilegedFiles(const UnprivilegedFiles&) = delete;
  UnprivilegedFiles& operator=(const UnprivilegedFiles&) = delete;

  // Whether the thread's file access was switched (the test runs as root).
  bool switched() const { return switched_; }

 private:
  std::filesystem::path tree_;
  bool switched_ = false;
};

}  // namespace vortan::testing
