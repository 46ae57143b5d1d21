#include "platform/process_descent.h"

namespace vortan::platform {

bool DescentMemory::known_outside(const ListedProcess& process) const {
  if (process.identity == 0) {
    return false;
  }
  auto found = outside_.find(process.pid);
  return found != outside_.end() && found->second == process.identity;
}

void DescentMemory::remember(pid_t self, const std::vector<ListedProcess>& skipped,
                             const std::vector<ReadProcess>& read) {
  std::unordered_map<pid_t, std::uint64_t> outside;
  outside.reserve(skipped.size() + read.size());
  for (const ListedProcess& process : skipped) {
    outside.emplace(process.pid, process.identity);
  }
  std::unordered_map<pid_t, std::size_t> read_at;
  read_at.reserve(read.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    read_at.emplace(read[i].listed.pid, i);
  }
  // What each read process turned out to be; a line of parents is followed
  // once, and every process on it gets the line's verdict.
  enum class Verdict : unsigned char { Open, Inside, Outside, Untraced };
  std::vector<Verdict> verdicts(read.size(), Verdict::Open);
  std::vector<std::size_t> line;
  for (std::size_t start = 0; start < read.size(); ++start) {
    line.clear();
    Verdict verdict = Verdict::Untraced;
    std::size_t at = start;
    while (true) {
      if (verdicts[at] != Verdict::Open) {
        verdict = verdicts[at];
        break;
      }
      line.push_back(at);
      if (line.size() > read.size()) {  // parents that go round: untraced
        break;
      }
      pid_t parent = read[at].parent;
      if (parent == self) {
        verdict = Verdict::Inside;
        break;
      }
      if (parent <= 0 || outside.contains(parent)) {
        verdict = Verdict::Outside;
        break;
      }
      auto next = read_at.find(parent);
      if (next == read_at.end()) {
        break;  // a parent the look did not list: it may have just ended
      }
      at = next->second;
    }
    for (std::size_t on_line : line) {
      verdicts[on_line] = verdict;
    }
  }
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (verdicts[i] == Verdict::Outside && read[i].listed.identity != 0) {
      outside.emplace(read[i].listed.pid, read[i].listed.identity);
    }
  }
  outside_ = std::move(outside);
}

}  // namespace vortan::platform
