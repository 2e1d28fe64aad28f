// The store tests' child processes (hoard_test_node, hoard_test_meta), driven through pipes.
#pragma once

#include "common/piped_child.h"

namespace hoard_test {

using NodeProcess = trove_tools::PipedChild;
using trove_tools::FreePort;

}  // namespace hoard_test
