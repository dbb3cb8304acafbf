#include "platform/platform.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A library call that ends each way a contained call can end.
TEST(ContainedCall, ReturnAssertionAndCrashAreTold) {
  struct Case {
    void (*call)(void*);
    contained_call expected;
  } cases[] = {
      {[](void* context) { *static_cast<int*>(context) = 1; }, contained_call::completed},
      {[](void*) { std::abort(); }, contained_call::assertion},
      {[](void*) { std::raise(SIGSEGV); }, contained_call::crash},
      {[](void*) { std::raise(SIGFPE); }, contained_call::crash},
  };
  for (const Case& c : cases) {
    int touched = 0;
    EXPECT_EQ(call_with_faults_contained(c.call, &touched), c.expected);
  }
}

#ifdef KVADRAKART_SANITIZED
// Runs `body` in a child that then exits normally, so that the leak check
// runs; its exit status (0 when no leak was found).
int leak_check_of(void (*body)()) {
  const pid_t child = fork();
  if (child == 0) {
    const int nowhere = open("/dev/null", O_WRONLY);
    dup2(nowhere, 2);  // the leak report itself is not the test's output
    body();
    std::exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a call ended by a fault leaves allocated is abandoned by design and
// not reported; memory a completed call hands out and nobody frees is.
TEST(ContainedCall, OnlyWhatAFaultAbandonsIsExemptFromTheLeakCheck) {
  EXPECT_EQ(leak_check_of([] {
              call_with_faults_contained(
                  [](void*) {
                    void* abandoned = std::malloc(4096);
                    std::memset(abandoned, 1, 4096);
                    std::abort();
                  },
                  nullptr);
            }),
            0);
  EXPECT_NE(leak_check_of([] {
              void* handed_out = nullptr;
              call_with_faults_contained([](void* out) { *static_cast<void**>(out) = std::malloc(4096); },
                                         &handed_out);
              std::memset(&handed_out, 0, sizeof handed_out);  // lost by the caller: a leak of ours
            }),
            0);
}
#endif

}  // namespace
