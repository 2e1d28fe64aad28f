// Positional reads that work whatever the alignment, on descriptors opened with or without
// O_DIRECT.
//
// O_DIRECT needs the memory address, the file offset and the length aligned to the block size. An
// aligned request is read straight into its destination; anything else is read as the covering
// aligned range into a bounce buffer and the wanted bytes are copied out. Short reads are retried
// until the count is met or the end of the file is reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace nds {

constexpr uint64_t kBlock = 4096;
// Largest bounce range read in one go; bounded so that a huge misaligned read needs no huge buffer.
constexpr uint64_t kBounceBytes = 1 << 20;

inline bool IsBlockAligned(uint64_t value) { return value % kBlock == 0; }
inline bool IsBlockAligned(const void *ptr) { return IsBlockAligned(reinterpret_cast<uintptr_t>(ptr)); }
inline uint64_t AlignDown(uint64_t value) { return value - value % kBlock; }
inline uint64_t AlignUp(uint64_t value) { return AlignDown(value + kBlock - 1); }

// Block-aligned heap memory, freed on destruction.
class AlignedBuffer {
public:
    AlignedBuffer() = default;
    explicit AlignedBuffer(size_t size)
        : data_(static_cast<char *>(std::aligned_alloc(kBlock, AlignUp(size == 0 ? 1 : size)))), size_(size) {}
    char *Data() const { return data_.get(); }
    size_t Size() const { return data_ ? size_ : 0; }
    bool Valid() const { return data_ != nullptr; }
    // Gives up ownership without freeing: for memory the kernel may still write into.
    void Abandon() { (void)data_.release(); }

private:
    struct Free {
        void operator()(char *p) const { std::free(p); }
    };
    std::unique_ptr<char, Free> data_;
    size_t size_ = 0;
};

// Size in bytes of the regular file or block device behind fd; false when it has no fixed size.
// Reads are clamped to it because a direct read that crosses the end of the file may fill the rest
// of the last block (past the byte count it returns) in the destination.
bool KnownFileSize(int fd, uint64_t *size);

// Reads up to `length` bytes at `offset` into block-aligned `buffer`, retrying short reads. Stops at
// the end of the file (a read that returns 0 or ends off a block boundary). Returns the bytes read
// or -errno.
int64_t PreadBlocks(int fd, char *buffer, uint64_t length, int64_t offset);

// Reads `count` bytes at `offset` into `dst`, any alignment. Returns the bytes read (fewer only at
// the end of the file) or -errno.
int64_t ReadAt(int fd, char *dst, uint64_t count, int64_t offset);

// This thread's bounce buffer of at least kBounceBytes + 2 blocks, or null when out of memory.
char *ThreadBounceBuffer();
constexpr uint64_t kThreadBounceCapacity = kBounceBytes + 2 * kBlock;

}  // namespace nds
