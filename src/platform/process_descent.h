#pragma once

#include <sys/types.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace vortan::platform {

// One entry of a look through the process table: a process id and what
// tells this instance of it from a later process given the same id (the
// inode of its /proc directory, which the kernel makes anew for every
// process); 0 where nothing tells them apart.
struct ListedProcess {
  pid_t pid = -1;
  std::uint64_t identity = 0;
};

// A process whose parent a look read.
struct ReadProcess {
  ListedProcess listed;
  pid_t parent = -1;
};

// The processes known not to descend from this one. Only a descendant can
// ever become a child of a process that adopts orphans (an orphan goes to its
// nearest adopting ancestor), and a process never gains an ancestor, so a
// process once seen outside this one's tree stays outside for as long as it
// lives: a look through the process table need not read it again. A look
// still reads every process it lists for the first time, every descendant,
// and every process whose ancestry it could not trace. Not thread-safe.
class DescentMemory {
 public:
  // Whether `process`, as a look lists it now, is known to be outside.
  bool known_outside(const ListedProcess& process) const;

  // Takes one look: `skipped` are the listed processes `known_outside` let
  // it skip, `read` those whose parent it read. Keeps as outside the skipped
  // ones and each read one whose line of parents reaches the top (parent 0)
  // or a process known outside without passing `self`; everything no longer
  // listed is forgotten, so a reused id is read again.
  void remember(pid_t self, const std::vector<ListedProcess>& skipped,
                const std::vector<ReadProcess>& read);

  void forget() { outside_.clear(); }

 private:
  std::unordered_map<pid_t, std::uint64_t> outside_;
};

}  // namespace vortan::platform
