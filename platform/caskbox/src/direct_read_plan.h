// DirectReadPlan: how one value is cut into O_DIRECT read requests.
//
// Responsible for: turning a value's extents (4096-aligned file offsets, as the record format
// places them) and its destination into pieces, each one readv request of block-aligned file
// range and length: value bytes go straight into the destination where it is engine memory and
// its address is aligned enough for direct I/O, and through a bounce buffer otherwise; a partial last block goes
// through a small tail block unless the destination has room for the whole block; the first piece
// also reads the block that ends where the value begins, whose last 512 bytes are the record header
// (when asked for).
// Pure functions and data; no state, no locks.
#pragma once

#include <cstdint>
#include <vector>

namespace caskbox {

constexpr uint64_t kDirectBlock = 4096;

// One value to read: up to two extents, in value order, and where the bytes go.
// The kernel writes straight into `dest` only when it is engine memory (`engineMemory`): a read
// that is given up on may still land long after the batch has returned, and by then a caller's
// buffer may hold something else. Caller memory is always filled from bounce buffers.
struct DirectReadItem {
    int fd = -1;
    uint64_t extentOffset[2] = {0, 0};  // file offsets, 4096-aligned
    uint64_t extentLength[2] = {0, 0};
    uint8_t extentCount = 0;
    char *dest = nullptr;
    uint64_t destCapacity = 0;  // bytes writable at dest (>= the value length)
    bool withHeader = true;     // also read the record header (the block before the value)
    bool engineMemory = false;  // dest is engine memory, kept until every read into it has ended
};

// One readv request: the file range [fileOffset, fileOffset + readLength), both block-aligned.
// Its vectors, in order: the header block (header), then either `directLength` bytes into
// dest + destOffset followed by a tail block of which `tailBytes` are value bytes, or (bounced) a
// bounce buffer of `readLength - (header ? 4096 : 0)` bytes of which the first `valueBytes` belong
// at dest + destOffset.
struct DirectReadPiece {
    uint32_t item = 0;
    uint64_t fileOffset = 0;
    uint64_t readLength = 0;
    bool header = false;
    bool bounced = false;
    uint64_t destOffset = 0;
    uint64_t valueBytes = 0;
    uint64_t directLength = 0;
    uint64_t tailBytes = 0;
};

// Appends the pieces of `item` (index `itemIndex`) to `out`. Pieces hold at most `maxPiece` value
// bytes (a multiple of 4096). `memAlign` is the memory alignment direct I/O needs (a power of two,
// at most 4096). False (nothing appended) when an extent offset is not block-aligned or the
// extents are empty.
bool PlanDirectRead(const DirectReadItem &item, uint32_t itemIndex, uint64_t maxPiece, uint64_t memAlign,
                    std::vector<DirectReadPiece> *out);

}  // namespace caskbox
