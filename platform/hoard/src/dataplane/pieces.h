// Scatter lists: an object moves between one contiguous range of a segment and any number of
// caller pieces, laid end to end in order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hoard {

struct ConstPiece {
    const void* data;
    uint64_t size;
};

struct MutPiece {
    void* data;
    uint64_t size;
};

}  // namespace hoard
