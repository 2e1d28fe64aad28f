// CopyIntoSegment: how bytes go into a segment's data area. Large copies use stores that bypass
// the cache: the writer does not read an object back, and a copy that first pulled every
// destination line into the cache runs at about half the speed.
#pragma once

#include <cstddef>

namespace hoard {

// Copies size bytes; on return they are ordered before any later store of this thread (the
// page guards' release and the publish that follows).
void CopyIntoSegment(void* to, const void* from, size_t size);

}  // namespace hoard
