// The client data path's rows of hoard_bench (hoard_bench client-path [--rounds N]): pipelined
// TCP batches against a socket loop, the copy thread pools and aggregate_io against their plain
// counterparts. self: this program, started again as the meta service and the segment owner.
#pragma once

#include <cstdint>

namespace hoard_bench {

int RunClientPathRows(const char* self, uint32_t rounds);

}  // namespace hoard_bench
