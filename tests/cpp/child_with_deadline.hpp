#pragma once
// Runs a test body in a forked child that an alarm ends if it has not finished in time, so that a
// call blocking forever shows as a failure instead of a hung test run.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrel::testing {

// The child's failures are printed by the child; the parent fails when the child failed or was
// ended by a signal (SIGALRM: the deadline passed).
template <class F>
void in_child_with_deadline(F body, unsigned seconds = 10) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(seconds);
    body();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's failures above";
}

}  // namespace ostrel::testing
