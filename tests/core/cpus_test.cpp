/*
 * Checks how many CPUs the process may use, both from quota text and from the scheduler's affinity
 * mask, and how a thread gives way to others. Affinity is changed only in forked children and
 * priority only in a short-lived thread, so the test process keeps its own settings. The children
 * hand their findings back as exit codes.
 */
#include "core/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace velmor::core {
namespace {

// A line holds quota and period, and the quotient is rounded up: 150000 / 100000 is 1.5 and gives
// 2, 50000 / 100000 gives 1. Text without a usable pair, or with a zero period, gives no limit.
TEST(UsableCpus, QuotaLines) {
  struct Case {
    const char* line;
    std::optional<std::size_t> cpus;
  };
  const Case cases[] = {
      {"max 100000", std::nullopt},     {"max 100000\n", std::nullopt}, {"300000 100000", 3},
      {"150000 100000\n", 2},           {"50000 100000", 1},            {"100000 100000", 1},
      {"", std::nullopt},               {"abc 100000", std::nullopt},   {"100000 0", std::nullopt},
      {"100000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cpus_of_quota(c.line), c.cpus) << '"' << c.line << '"';
}

// What a child narrowed to the first `keep` allowed CPUs counts, as its exit code.
int count_in_child_with(std::size_t keep) {
  const pid_t pid = fork();
  if (pid == 0) {
    cpu_set_t all, narrow;
    CPU_ZERO(&narrow);
    // Codes 200 and 201 mark failed system calls. The count is capped at 199 below so that it
    // cannot be mistaken for them.
    if (sched_getaffinity(0, sizeof(all), &all) != 0) _exit(200);
    std::size_t taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < keep; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &narrow);
        ++taken;
      }
    }
    if (sched_setaffinity(0, sizeof(narrow), &narrow) != 0) _exit(201);
    _exit(static_cast<int>(std::min<std::size_t>(usable_cpus(), 199)));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(UsableCpus, FollowsANarrowedAffinity) {
  const std::size_t all = usable_cpus();
  ASSERT_GE(all, 1u);
  EXPECT_EQ(count_in_child_with(1), 1);
  if (all >= 2) EXPECT_EQ(count_in_child_with(2), 2);
  // The parent's own count is untouched by its children.
  EXPECT_EQ(usable_cpus(), all);
}

// The thread that yields and what it starts run at the lowest priority; the
// rest of the process keeps its own.
TEST(YieldThisThread, LowersTheThreadAndItsChildrenOnly) {
  // getpriority() can return -1 as a real priority, so only errno, cleared first, tells a failure
  // apart.
  errno = 0;
  const int before = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  ASSERT_EQ(errno, 0);
  int thread_nice = 0;
  int child_nice = -1;
  bool yielded = false;
  // On Linux the nice value belongs to the thread and an unprivileged process normally cannot
  // raise its priority again, so a thread that ends here does the yielding. The child is forked
  // from it to inherit the value.
  std::thread([&] {
    yielded = yield_this_thread_to_others();
    thread_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    const pid_t pid = fork();
    if (pid == 0) _exit(getpriority(PRIO_PROCESS, 0));
    int status = 0;
    waitpid(pid, &status, 0);
    child_nice = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }).join();
  EXPECT_TRUE(yielded);
  EXPECT_EQ(thread_nice, 19);
  EXPECT_EQ(child_nice, 19);
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))), before);
}

}  // namespace
}  // namespace velmor::core
