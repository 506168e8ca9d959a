// The harness that runs shells in forked children: a fork must not copy a
// lock that another thread holds, or the child hangs in its first start.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/process_figures.h"
#include "support/shell_probe.h"
#include "support/subprocess.h"

using namespace testsupport;

// WebKit's allocator starts a scavenger thread in every process that loads
// it; while parked for a fork, the test process is down to its own thread.
// Fails when a WebKit upgrade renames what parks it.
TEST(TestHarness, WebKitsAllocatorThreadIsParkedAcrossAFork) {
  {
    AllocatorQuietForFork quiet;
    ASSERT_TRUE(quiet.available()) << "WebKit's allocator can no longer be parked: forked children may hang";
    // The scavenger is told to stop and leaves on its own; on a busy
    // machine it may take a moment to be gone.
    EXPECT_TRUE(eventually([] { return testsupport::thread_count() == 1; }, std::chrono::seconds(2)))
        << testsupport::thread_count() << " threads";
  }
  auto run = run_in_child([](int fd) { (void)!write(fd, "up\n", 3); }, std::chrono::seconds(30));
  EXPECT_TRUE(run.status.exited);
  EXPECT_TRUE(run.has("up"));
}
