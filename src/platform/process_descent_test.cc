#include "platform/process_descent.h"

#include <gtest/gtest.h>

namespace vortan::platform {
namespace {

constexpr pid_t k_self = 100;

ReadProcess read_one(pid_t pid, pid_t parent, std::uint64_t identity = 0) {
  return ReadProcess{
      ListedProcess{pid, identity == 0 ? static_cast<std::uint64_t>(pid) * 10 : identity}, parent};
}

ListedProcess listed(pid_t pid) { return ListedProcess{pid, static_cast<std::uint64_t>(pid) * 10}; }

TEST(DescentMemoryTest, KeepsOnlyWhatCannotDescendFromThisProcess) {
  DescentMemory memory;
  memory.remember(k_self, {},
                  {
                      read_one(1, 0),         // the top
                      read_one(2, 0),         // another top (kernel threads' parent)
                      read_one(50, 1),        // this process's parent
                      read_one(k_self, 50),   // this process itself
                      read_one(200, k_self),  // a child
                      read_one(300, 200),     // a grandchild
                      read_one(400, 301),     // a parent the look did not list
                      read_one(500, 501),     // parents that go round
                      read_one(501, 500),     //
                      read_one(600, 2),       // a kernel thread
                      read_one(700, 600),     // below an outside process
                  });
  struct Case {
    pid_t pid;
    bool outside;
  };
  for (Case want : {Case{1, true}, Case{2, true}, Case{50, true}, Case{k_self, true},
                    Case{200, false}, Case{300, false}, Case{400, false}, Case{500, false},
                    Case{501, false}, Case{600, true}, Case{700, true}}) {
    EXPECT_EQ(memory.known_outside(listed(want.pid)), want.outside) << want.pid;
  }
}

TEST(DescentMemoryTest, AReusedIdOrAnUnlistedProcessIsReadAgain) {
  DescentMemory memory;
  memory.remember(k_self, {}, {read_one(1, 0), read_one(600, 1), read_one(601, 1)});
  ASSERT_TRUE(memory.known_outside(listed(600)));
  // The same id on a new /proc directory is another process.
  EXPECT_FALSE(memory.known_outside(ListedProcess{600, 6001}));
  // A process with nothing to tell it from a later one is never skipped.
  memory.remember(k_self, {}, {read_one(1, 0), ReadProcess{ListedProcess{602, 0}, 1}});
  EXPECT_FALSE(memory.known_outside(ListedProcess{602, 0}));

  // Skipped processes stay known; one no longer listed is forgotten, so its id
  // is read again when it comes back.
  memory.remember(k_self, {listed(1), listed(600)}, {});
  memory.remember(k_self, {listed(1)}, {});
  EXPECT_TRUE(memory.known_outside(listed(1)));
  EXPECT_FALSE(memory.known_outside(listed(600)));
  EXPECT_FALSE(memory.known_outside(listed(601)));

  // A process whose parent was skipped as outside is outside too.
  memory.remember(k_self, {listed(1)}, {read_one(800, 1)});
  EXPECT_TRUE(memory.known_outside(listed(800)));

  memory.forget();
  EXPECT_FALSE(memory.known_outside(listed(1)));
}

}  // namespace
}  // namespace vortan::platform
