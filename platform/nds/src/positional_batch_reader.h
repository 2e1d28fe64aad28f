// Executes a scatter plan with plain positional reads on the calling thread: preadv for direct
// segments, a bounce read for the others. Used when the library was set up without io_uring.
#pragma once

#include <cstdint>

#include "scatter_plan.h"

namespace nds {

// Returns the bytes read (short only at the end of the file) or -errno.
int64_t ReadPlanPositionally(int fd, const ScatterPlan &plan);

}  // namespace nds
