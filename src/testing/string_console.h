/*
 * Collects output and error text in two strings under one mutex, so threads can write while a test
 * reads; the getters return copies made under the lock.
 */
#pragma once

#include <mutex>
#include <string>

#include "base/console.h"

namespace vortan::testing {

// A console that records what was written, colourless unless asked.
class StringConsole final : public Console {
 public:
  explicit StringConsole(bool colour = false) : Console(colour) {}
  void out(std::string_view text) override {
    std::lock_guard lock(mutex_);
    out_ += text;
  }
  void err(std::string_view text) override {
    std::lock_guard lock(mutex_);
    err_ += text;
  }
  std::string out_text() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::string err_text() const {
    std::lock_guard lock(mutex_);
    return err_;
  }

 private:
  // Mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  std::string out_;
  std::string err_;
};

}  // namespace vortan::testing
