#include "progress/progress.h"

namespace vortan {

namespace {
class SilentDisplay final : public ProgressDisplay {
 public:
  void set_message(std::string) override {}
  void advance() override {}
  void suspend(const std::function<void()>& action) override { action(); }
  void finish_and_clear() override {}
};
}  // namespace

std::shared_ptr<ProgressDisplay> make_progress_display(std::uint64_t) {
  return std::make_shared<SilentDisplay>();
}

}  // namespace vortan
