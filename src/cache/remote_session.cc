#include "cache/remote_session.h"

#include <utility>

namespace vortan {

RemoteCacheSession::RemoteCacheSession(RemoteCacheSettings settings, RemoteOpener open)
    : settings_(std::move(settings)), open_(std::move(open)) {}

std::optional<std::string> RemoteCacheSession::fail(const Error& error) {
  if (failed_.exchange(true)) {
    return std::nullopt;
  }
  return error.message;
}

RemoteCache* RemoteConnection::get() {
  if (session_ == nullptr || session_->failed()) {
    return nullptr;
  }
  if (connection_ == nullptr) {
    auto opened = session_->open();
    if (!opened) {
      fail(opened.error());
      return nullptr;
    }
    connection_ = std::move(opened).value();
  }
  return connection_.get();
}

bool RemoteConnection::may_write() const {
  return session_ != nullptr && session_->settings().mode == RemoteCacheSettings::Mode::ReadWrite;
}

void RemoteConnection::fail(const Error& error) {
  if (session_ == nullptr) {
    return;
  }
  if (auto reason = session_->fail(error)) {
    warning_ = std::move(reason);
  }
  // A connection that failed may be in any state; a later run opens afresh.
  connection_.reset();
}

void RemoteConnection::lookup_took(std::chrono::nanoseconds time) {
  if (session_ != nullptr && time > RemoteCacheSession::k_slow_lookup && session_->slow_lookup()) {
    fail(make_error("it answered more slowly than " +
                    std::to_string(RemoteCacheSession::k_slow_lookup.count()) + " ms " +
                    std::to_string(RemoteCacheSession::k_slow_lookups_allowed) +
                    " times; running the tasks is faster"));
  }
}

std::string untrusted_entries_warning(int count) {
  return "Remote cache: " + std::to_string(count) +
         (count == 1 ? " entry not signed by a trusted key was ignored"
                     : " entries not signed by a trusted key were ignored");
}

void CacheNotices::add(const std::string& kind, std::string text) {
  std::lock_guard lock(mutex_);
  if (kinds_.insert(kind).second) {
    pending_.push_back(std::move(text));
  }
}

std::vector<std::string> CacheNotices::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, {});
}

std::optional<std::string> RemoteConnection::take_warning() {
  std::optional<std::string> warning = std::move(warning_);
  warning_.reset();
  return warning;
}

}  // namespace vortan
