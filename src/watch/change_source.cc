/*
 * Adapts the platform watcher to ChangeSource: the watcher sends messages into channel_, and the
 * watch loop takes them out through receive_for.
 */
#include "watch/change_source.h"

#include "base/channel.h"

namespace vortan {

namespace {

class WatcherSource final : public ChangeSource {
 public:
  // Separate from the constructor because creating the watcher can fail. add needs watcher_ to be
  // set, so make_watcher_source calls this before handing the source out.
  Status start() {
    TRY_ASSIGN(watcher_, platform::Watcher::create(channel_));
    return ok();
  }

  Status add(const std::filesystem::path& path, platform::Recursion recursion) override {
    return watcher_->add(path, recursion);
  }

  std::optional<platform::WatchMessage> receive_for(std::chrono::milliseconds timeout) override {
    return channel_.receive_for(timeout);
  }

  bool closed() const override { return false; }

 private:
  // Declared before the watcher, which sends to it until it is destroyed.
  Channel<platform::WatchMessage> channel_;
  std::unique_ptr<platform::Watcher> watcher_;
};

}  // namespace

Result<std::unique_ptr<ChangeSource>> make_watcher_source() {
  auto source = std::make_unique<WatcherSource>();
  TRY(source->start());
  return std::unique_ptr<ChangeSource>(std::move(source));
}

}  // namespace vortan
