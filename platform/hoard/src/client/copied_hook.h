// A test seam in the write path: a function called after a put's copies and before the call that
// publishes them, once per copied replica (its segment, offset and size). Tests use it to land a
// stalled writer's bytes exactly in that window. Unset (the default), it costs one load per put.
#pragma once

#include <cstdint>

namespace hoard::client {

using CopiedHook = void (*)(uint32_t segment_id, uint64_t offset, uint64_t size);

void SetCopiedHookForTests(CopiedHook hook);
void RunCopiedHook(uint32_t segment_id, uint64_t offset, uint64_t size);

}  // namespace hoard::client
