// PipedChild, which starts the meta services and clients of the process tests and the demo: an
// extra environment entry wins over the parent's entry of the same name. Tests and the demo make
// two clients different hosts this way (HOARD_HOST_ID); with the parent's value left first, a user
// who exports it would silently get shared memory where TCP was asked for.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "node_process.h"

namespace {

TEST(PipedChild, ExtraEnvironmentReplacesTheInheritedEntry)
{
    ASSERT_EQ(setenv("PIPED_CHILD_PROBE", "parent", 1), 0);
    ASSERT_EQ(setenv("PIPED_CHILD_KEPT", "inherited", 1), 0);
    // env itself, no shell: a shell rebuilds the environment it hands on and would hide a duplicate.
    hoard_test::NodeProcess child("/usr/bin/env", {}, {"PIPED_CHILD_PROBE=child"});
    ASSERT_TRUE(child.running());
    std::vector<std::string> ours;
    for (int lines = 0; lines < 10000; ++lines) {
        const std::string line = child.ReadLine();
        if (line == "EOF" || line == "TIMEOUT") {
            break;
        }
        if (line.rfind("PIPED_CHILD_", 0) == 0) {
            ours.push_back(line);
        }
    }
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, (std::vector<std::string>{"PIPED_CHILD_KEPT=inherited", "PIPED_CHILD_PROBE=child"}));
    child.Kill(SIGKILL);
    unsetenv("PIPED_CHILD_PROBE");
    unsetenv("PIPED_CHILD_KEPT");
}

}  // namespace
